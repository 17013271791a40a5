// The console side of the inform interface (kiv_p25_inform.h).
#pragma once

// The scene value; 2 and above are kept as -1.
int informSceneDetectionSend(short scene);
// The echo canceller's flag; kAecBargeInOn means barge-in is on.
int informAecFlagSend(int flag);
