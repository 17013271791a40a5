// The tracker: what each call does with the tracker on and off, what is left in
// the caller's slot and in the registry, and that release leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/MemoryChecker.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/Residency.h"
#include "support/TempDir.h"

#ifdef KIV_TEST_ASAN
// Oversized requests must come back as NULL, as from the C library, so that the
// tracker's handling of a failed allocation can be seen.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  // The sanitizer runtime looks this function up by its C name while starting up, before main.
  // Without the option an oversized request would end the program, and the MallocFails and
  // ReallocFails cases could not run.
  return "allocator_may_return_null=1";
}
#endif

namespace kiv::test {
namespace {

// The failing checks of the file calls sit in this source file, so their log lines must name it.
constexpr char kSource[] = "src/common/MemoryChecker.cpp";
constexpr char kTag[] = "kivwordspot[---]";
// No allocator grants this much.
constexpr size_t kHuge = std::numeric_limits<size_t>::max() / 2 + 1;

// The tracker is one state for the whole process, so each test must leave it off and empty for the
// next. The helpers shorten the two switches, and the fixture checks that no descriptor is left
// open once the tracker has let go of its files.
class MemoryChecker : public ::testing::Test {
 protected:
  void SetUp() override { fds_ = OpenFdCount(); }
  void TearDown() override {
    // Whatever a test did, the tracker ends off and has freed what it held.
    memcheck_release_impl(KIV_SITE);
    // Counted after the release, because a file the tracker still held would otherwise look like a
    // leak.
    EXPECT_EQ(OpenFdCount(), fds_) << "a file was left open";
  }
  // Answers 1 also when the tracker is already on.
  static int On() { return memcheck_init_impl(KIV_SITE); }
  // The answer tells what was left: 1 when nothing was registered any more, 0 when the release
  // still had blocks or files to free. The tests use this to prove that no entry remains, and
  // calling it with the tracker already off gives 1.
  static int Off() { return memcheck_release_impl(KIV_SITE); }

  TempDir dir_;
  LogCapture log_;
  int fds_ = 0;
};

// ---------------------------------------------------------------------------
// Heap blocks

enum class BlockCall { kMalloc, kCalloc, kMallocAlign, kRealloc, kFree };
// What the slot holds when the call arrives.
enum class Before {
  kNull,
  kTracked,    // a block registered while on
  kUntracked,  // a block of the test's own, never registered
  kStale,      // a tracked block that a release has since freed
};
// kOne and kZero stand for returned values, the other two for exceptions: bad_alloc when the
// tracker is off or memory runs out, logic_error when a check fails.
enum class Result { kOne, kZero, kBadAlloc, kLogicError };
// kNew means a usable block or file, kUnchanged the same pointer value as before the call, which
// may already be freed or closed.
enum class After { kNull, kNew, kUnchanged };

// One row is one call in one starting state. The size and align fields count only where the call
// uses them: free ignores both, and align matters only to the aligned allocation.
struct BlockCase {
  const char* name;
  BlockCall call;
  // When false, the tracker is switched off after the slot has been prepared and just before the
  // call.
  bool on;
  Before before;
  size_t size;
  size_t align;
  Result result;
  After after;
  bool registered;  // the slot's block is in the registry afterwards
};

// Test names and failure messages show the case by its name.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

constexpr size_t kOldSize = 16;
// A pattern written into old blocks, to see later whether their contents were carried over or left
// alone.
constexpr unsigned char kOldByte = 0x3C;

class MemoryCheckerBlocks : public MemoryChecker, public ::testing::WithParamInterface<BlockCase> {
 protected:
  static int Call(const BlockCase& c, void** slot) {
    switch (c.call) {
      case BlockCall::kMalloc:
        return memcheck_malloc_impl(KIV_SITE, slot, c.size);
      case BlockCall::kCalloc:
        // The size is split into ints, 64 bytes being 16 of 4. It should be a multiple of
        // sizeof(int), because the test later expects c.size bytes to be zero and writable.
        return memcheck_calloc_impl(KIV_SITE, slot, c.size / sizeof(int), sizeof(int));
      case BlockCall::kMallocAlign:
        return memcheck_malloc_align_impl(KIV_SITE, slot, c.size, c.align);
      case BlockCall::kRealloc:
        return memcheck_realloc_impl(KIV_SITE, slot, c.size);
      case BlockCall::kFree:
        return memcheck_free_impl(KIV_SITE, slot);
    }
    return -1;
  }

  // A count of 0 gives true, which the realloc to zero size relies on: there is no old content to
  // compare.
  static bool Holds(const void* block, size_t n, unsigned char byte) {
    const auto* p = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < n; ++i)
      if (p[i] != byte) return false;
    return true;
  }
};

// Prepares the slot, makes one call, then checks the result, the slot and the registry in turn.
// The registry is checked from outside only: a registered block can be freed through the tracker
// with answer 1, and after that a release must find nothing.
TEST_P(MemoryCheckerBlocks, SlotAndRegistryAfterTheCall) {
  const BlockCase& c = GetParam();
  void* slot = nullptr;
  void* owned = nullptr;
  // Switched on even for the cases that run with it off, because a tracked or stale block can only
  // be made while the tracker is on.
  ASSERT_EQ(On(), 1);
  // Both states start out alike; a kStale block turns stale when the tracker is switched off below
  // and the release frees it.
  if (c.before == Before::kTracked || c.before == Before::kStale) {
    ASSERT_EQ(memcheck_malloc_impl(KIV_SITE, &slot, kOldSize), 1);
    std::memset(slot, kOldByte, kOldSize);
  } else if (c.before == Before::kUntracked) {
    // Taken straight from malloc, so the registry knows nothing of it. The second pointer, owned,
    // keeps it reachable when the call replaces the slot.
    owned = std::malloc(kOldSize);
    ASSERT_NE(owned, nullptr);
    std::memset(owned, kOldByte, kOldSize);
    slot = owned;
  }
  // The answer is not checked because it depends on the row: 0 when a tracked block is still
  // registered, 1 otherwise.
  if (!c.on) Off();
  // Kept only to compare pointer values. For a stale block it points to freed memory and must not
  // be read.
  void* const before = slot;

  Result result = Result::kLogicError;
  try {
    // Anything but 1 counts as kZero. A logic_error is not caught below, as no row of this table
    // expects one, and the framework reports it as a failure.
    result = Call(c, &slot) == 1 ? Result::kOne : Result::kZero;
  } catch (const std::bad_alloc&) {
    result = Result::kBadAlloc;
  }
  EXPECT_EQ(result, c.result);

  switch (c.after) {
    case After::kNull:
      EXPECT_EQ(slot, nullptr);
      break;
    case After::kUnchanged:
      EXPECT_EQ(slot, before);
      // After a failed realloc the old block must still be there with its contents, just as with
      // the C library. Stale blocks are left out since their memory is gone, and untracked ones
      // are checked through owned further down.
      if (c.before == Before::kTracked) {
        EXPECT_TRUE(Holds(slot, kOldSize, kOldByte));
      }
      break;
    case After::kNew: {
      // Stops here on NULL, because the steps below read and write the block.
      ASSERT_NE(slot, nullptr);
      // Realloc must answer an unknown block with a fresh one; reusing it would take over memory
      // the test still has to free.
      if (c.before == Before::kUntracked) {
        EXPECT_NE(slot, owned);
      }
      if (c.before == Before::kTracked) {  // realloc carries the contents over
        // Only the smaller of the two sizes can be compared: shrinking to 4 checks 4 bytes,
        // growing to 256 checks the 16 old ones.
        EXPECT_TRUE(Holds(slot, c.size < kOldSize ? c.size : kOldSize, kOldByte));
      }
      if (c.call == BlockCall::kCalloc) {
        // 64 bytes asked for as 16 ints must all be zero, not just the first element.
        EXPECT_TRUE(Holds(slot, c.size, 0));
      }
      if (c.call == BlockCall::kMallocAlign) {
        // The sizes in the table, 100 at 64 and 300 at 128, are not multiples of the alignment, so
        // such requests must work as well. The alignment of 48 fails because it is not a power of
        // two.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slot) % c.align, 0u);
      }
      // The whole size is usable; a zero-size realloc still holds one byte.
      std::memset(slot, 0xEE, c.size == 0 ? 1 : c.size);
      break;
    }
  }

  // This comes after the new block was filled with 0xEE. If the two blocks overlapped, the old
  // pattern would be gone by now.
  if (owned != nullptr) {
    // The tracker neither freed nor changed a block it never registered.
    EXPECT_TRUE(Holds(owned, kOldSize, kOldByte));
    std::free(owned);
  }
  // An answer of 1 proves that the block was registered, since free gives 0 for an address it does
  // not know. It also takes the entry out, so the release below has nothing left to find.
  if (c.registered) {
    EXPECT_EQ(memcheck_free_impl(KIV_SITE, &slot), 1);
    EXPECT_EQ(slot, nullptr);
  }
  // Nothing else is registered: no stale entry of an old block, no second entry.
  EXPECT_EQ(Off(), 1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Lifecycle, MemoryCheckerBlocks, ::testing::Values(
    //        name                     call                    on     before              size   align result             after             registered
    BlockCase{"MallocOn",              BlockCall::kMalloc,     true,  Before::kNull,      40,    0,    Result::kOne,      After::kNew,      true},
    BlockCase{"MallocOff",             BlockCall::kMalloc,     false, Before::kNull,      40,    0,    Result::kBadAlloc, After::kNull,     false},
    BlockCase{"MallocFails",           BlockCall::kMalloc,     true,  Before::kNull,      kHuge, 0,    Result::kBadAlloc, After::kNull,     false},
    BlockCase{"CallocOn",              BlockCall::kCalloc,     true,  Before::kNull,      64,    0,    Result::kOne,      After::kNew,      true},
    BlockCase{"CallocOff",             BlockCall::kCalloc,     false, Before::kNull,      64,    0,    Result::kBadAlloc, After::kNull,     false},
    BlockCase{"AlignedOn64",           BlockCall::kMallocAlign, true, Before::kNull,      100,   64,   Result::kOne,      After::kNew,      true},
    BlockCase{"AlignedOn128",          BlockCall::kMallocAlign, true, Before::kNull,      300,   128,  Result::kOne,      After::kNew,      true},
    BlockCase{"AlignedOff",            BlockCall::kMallocAlign, false, Before::kNull,     100,   64,   Result::kBadAlloc, After::kNull,     false},
    BlockCase{"AlignedBadAlignment",   BlockCall::kMallocAlign, true, Before::kNull,      100,   48,   Result::kBadAlloc, After::kNull,     false},
    BlockCase{"ReallocGrows",          BlockCall::kRealloc,    true,  Before::kTracked,   256,   0,    Result::kOne,      After::kNew,      true},
    BlockCase{"ReallocShrinks",        BlockCall::kRealloc,    true,  Before::kTracked,   4,     0,    Result::kOne,      After::kNew,      true},
    BlockCase{"ReallocToZero",         BlockCall::kRealloc,    true,  Before::kTracked,   0,     0,    Result::kOne,      After::kNew,      true},
    BlockCase{"ReallocFails",          BlockCall::kRealloc,    true,  Before::kTracked,   kHuge, 0,    Result::kBadAlloc, After::kUnchanged, true},
    BlockCase{"ReallocUntracked",      BlockCall::kRealloc,    true,  Before::kUntracked, 64,    0,    Result::kOne,      After::kNew,      true},
    BlockCase{"ReallocNull",           BlockCall::kRealloc,    true,  Before::kNull,      64,    0,    Result::kOne,      After::kNew,      true},
    BlockCase{"ReallocNullOff",        BlockCall::kRealloc,    false, Before::kNull,      64,    0,    Result::kBadAlloc, After::kNull,     false},
    BlockCase{"ReallocUntrackedOff",   BlockCall::kRealloc,    false, Before::kUntracked, 64,    0,    Result::kBadAlloc, After::kNull,     false},
    BlockCase{"ReallocStaleOff",       BlockCall::kRealloc,    false, Before::kStale,     64,    0,    Result::kBadAlloc, After::kNull,     false},
    BlockCase{"FreeTracked",           BlockCall::kFree,       true,  Before::kTracked,   0,     0,    Result::kOne,      After::kNull,     false},
    BlockCase{"FreeNull",              BlockCall::kFree,       true,  Before::kNull,      0,     0,    Result::kOne,      After::kNull,     false},
    BlockCase{"FreeNullOff",           BlockCall::kFree,       false, Before::kNull,      0,     0,    Result::kZero,     After::kNull,     false},
    BlockCase{"FreeUntracked",         BlockCall::kFree,       true,  Before::kUntracked, 0,     0,    Result::kZero,     After::kUnchanged, false},
    BlockCase{"FreeUntrackedOff",      BlockCall::kFree,       false, Before::kUntracked, 0,     0,    Result::kZero,     After::kUnchanged, false},
    BlockCase{"FreeAfterRelease",      BlockCall::kFree,       false, Before::kStale,     0,     0,    Result::kZero,     After::kUnchanged, false}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; });
// clang-format on

// ---------------------------------------------------------------------------
// Files

enum class FileCall { kFopen, kFopenReadable, kFclose };
// Mirrors the states of the heap blocks and adds a file whose close is bound to fail.
enum class FileBefore {
  kNull,
  kTracked,      // opened through the tracker
  kPendingFull,  // /dev/full opened through the tracker, a byte waiting in its buffer
  kUntracked,    // opened by the test itself
  kStale,        // opened through the tracker, then closed by a release
};
// The first three are names in the test's own directory, of which only kMissing is never created;
// kFull is the /dev/full device.
enum class Target { kExisting, kMissing, kEmpty, kFull };

// Like BlockCase, with the expected log added. The five text fields are either all set, for calls
// that fail a check, or all null.
struct FileCase {
  const char* name;
  FileCall call;
  bool on;
  FileBefore before;
  Target target;
  Result result;
  After after;
  bool registered;
  // Failed checks: the module's error line (text around the path), the check as
  // logged, the thrown text and the function named in the check line.
  const char* error_head;
  const char* error_tail;
  // Null means that the call must log nothing. That holds for bad_alloc too: opening with the
  // tracker off throws without a log line.
  const char* logged;
  const char* thrown;
  const char* func;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// The tests read only its first character, to tell that a file is open and positioned at its
// start.
constexpr char kContent[] = "dump";

class MemoryCheckerFiles : public MemoryChecker, public ::testing::WithParamInterface<FileCase> {
 protected:
  // Gives the same path for a target throughout one test, since the directory belongs to the
  // fixture. The setup, the call and the expected message can therefore each ask for it.
  std::string PathOf(Target t) const {
    switch (t) {
      case Target::kExisting:
        return dir_.file("present.bin");
      case Target::kMissing:
        return dir_.file("absent.bin");
      case Target::kEmpty:
        return dir_.file("empty.bin");
      case Target::kFull:
        return "/dev/full";
    }
    return std::string();
  }
};

// Runs in the same order as the heap test: prepare the handle, switch off if asked, make one call,
// then check the result, the log, the slot and the registry. The log is checked here as well,
// because a failing file call reports before it throws.
TEST_P(MemoryCheckerFiles, SlotRegistryAndLogAfterTheCall) {
  const FileCase& c = GetParam();
  // Both files are written for every case, whichever target it uses, so only "absent.bin" is
  // really missing.
  WriteBytes(PathOf(Target::kExisting), kContent);
  WriteBytes(PathOf(Target::kEmpty), "");
  const std::string path = PathOf(c.target);
  FILE* slot = nullptr;
  FILE* owned = nullptr;
  ASSERT_EQ(On(), 1);
  switch (c.before) {
    case FileBefore::kNull:
      break;
    // A stale handle is opened just like a tracked one; the release below closes it when the row
    // has the tracker off.
    case FileBefore::kTracked:
    case FileBefore::kStale:
      ASSERT_EQ(MEM_FOPEN(slot, path.c_str(), "rb"), 1);
      break;
    case FileBefore::kPendingFull:
      ASSERT_EQ(MEM_FOPEN(slot, path.c_str(), "w"), 1);
      // The byte stays in the stream's buffer, so this succeeds. The device refuses it only when
      // the close flushes the buffer, which makes the tracked close fail.
      ASSERT_NE(std::fputc('x', slot), EOF);
      break;
    case FileBefore::kUntracked:
      owned = std::fopen(path.c_str(), "rb");
      ASSERT_NE(owned, nullptr);
      slot = owned;
      break;
  }
  // The release also closes files, so from here on a stale handle may be compared but not used.
  if (!c.on) Off();
  // Holds the pointer value only, for comparison after the call.
  FILE* const before = slot;
  // Drops whatever the setup and the release may have logged, so the lines counted below come from
  // the one call under test.
  log_.clear();

  Result result = Result::kZero;
  std::string thrown;
  try {
    int r = 0;
    switch (c.call) {
      case FileCall::kFopen:
        r = memcheck_fopen_impl(KIV_SITE, &slot, path.c_str(), "rb");
        break;
      case FileCall::kFopenReadable:
        r = memcheck_fopen_readable_impl(KIV_SITE, &slot, path.c_str(), "rb");
        break;
      case FileCall::kFclose:
        r = memcheck_fclose_impl(KIV_SITE, &slot, path.c_str());
        break;
    }
    // As with the heap calls, any answer other than 1 counts as kZero.
    result = r == 1 ? Result::kOne : Result::kZero;
  } catch (const std::bad_alloc&) {
    result = Result::kBadAlloc;
  } catch (const std::logic_error& e) {
    result = Result::kLogicError;
    // The exception text is the condition with its macros expanded, which is why the table has it
    // next to the logged form.
    thrown = e.what();
  }
  EXPECT_EQ(result, c.result);

  const std::vector<LogLine> lines = log_.lines();
  if (c.logged == nullptr) {
    EXPECT_TRUE(lines.empty());
  } else {
    EXPECT_EQ(thrown, c.thrown);
    // ASSERT, because both lines are indexed below: first the error with the path, then the check.
    ASSERT_EQ(lines.size(), 2u);
    // The path sits between two pieces because the messages differ on both sides of it. A missing
    // readable file gives ": file, ", the path and ", does not exist!", while the other errors end
    // right after the path.
    EXPECT_EQ(lines[0].text, std::string(kTag) + c.error_head + path + c.error_tail);
    EXPECT_TRUE(IsCheckLine(lines[1].text, kTag, c.logged, kSource, c.func)) << lines[1].text;
    for (const LogLine& l : lines) EXPECT_EQ(l.priority, 6);
  }

  switch (c.after) {
    // Covers more than a successful close: a failed open, an open with the tracker off and even a
    // failed close must all leave NULL, so the caller has no handle to close again.
    case After::kNull:
      EXPECT_EQ(slot, nullptr);
      break;
    case After::kUnchanged:
      // The handle may have been closed by a release, so only its value is looked at.
      EXPECT_EQ(slot, before);
      break;
    case After::kNew:
      // Stops here on NULL, since fgetc needs an open stream.
      ASSERT_NE(slot, nullptr);
      // Readable from the start, also after the length was measured.
      EXPECT_EQ(std::fgetc(slot), kContent[0]);
      break;
  }
  if (owned != nullptr) {
    // Still open: the tracker leaves a handle it never registered alone.
    EXPECT_EQ(std::fgetc(owned), kContent[0]);
    EXPECT_EQ(std::fclose(owned), 0);
  }
  // Closing through the tracker with answer 1 shows that the file was registered, and it removes
  // the entry before the last release.
  if (c.registered) {
    EXPECT_EQ(MEM_FCLOSE(slot, path.c_str()), 1);
    EXPECT_EQ(slot, nullptr);
  }
  // Also covers the failed close: its entry must be gone, otherwise this release would still find
  // it and answer 0.
  EXPECT_EQ(Off(), 1);
}

// These follow the tag directly, so they begin with the colon. The path comes after the head and
// kLineEnd closes the line.
constexpr char kOpenHead[] = ": [Error] Cannot open file: ";
constexpr char kCloseHead[] = ": [Error] Cannot close file: ";
constexpr char kEmptyHead[] = ": [Error] Empty file: ";
constexpr char kLineEnd[] = "\n\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Lifecycle, MemoryCheckerFiles, ::testing::Values(
    FileCase{"FopenOn", FileCall::kFopen, true, FileBefore::kNull, Target::kExisting,
             Result::kOne, After::kNew, true, nullptr, nullptr, nullptr, nullptr, nullptr},
    FileCase{"FopenOff", FileCall::kFopen, false, FileBefore::kNull, Target::kExisting,
             Result::kBadAlloc, After::kNull, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    FileCase{"FopenMissing", FileCall::kFopen, true, FileBefore::kNull, Target::kMissing,
             Result::kLogicError, After::kNull, false, kOpenHead, kLineEnd,
             "((fptr) != NULL)", "((fptr) != __null)", "memcheck_fopen_impl"},
    FileCase{"FopenMissingOff", FileCall::kFopen, false, FileBefore::kNull, Target::kMissing,
             Result::kLogicError, After::kNull, false, kOpenHead, kLineEnd,
             "((fptr) != NULL)", "((fptr) != __null)", "memcheck_fopen_impl"},
    FileCase{"ReadableOn", FileCall::kFopenReadable, true, FileBefore::kNull, Target::kExisting,
             Result::kOne, After::kNew, true, nullptr, nullptr, nullptr, nullptr, nullptr},
    FileCase{"ReadableOff", FileCall::kFopenReadable, false, FileBefore::kNull, Target::kExisting,
             Result::kBadAlloc, After::kNull, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    FileCase{"ReadableMissing", FileCall::kFopenReadable, true, FileBefore::kNull, Target::kMissing,
             Result::kLogicError, After::kNull, false, ": file, ", ", does not exist!\n\n",
             "isFileExist", "isFileExist", "memcheck_fopen_readable_impl"},
    FileCase{"ReadableEmpty", FileCall::kFopenReadable, true, FileBefore::kNull, Target::kEmpty,
             Result::kLogicError, After::kNull, false, kEmptyHead, kLineEnd,
             "fileSize > 0", "fileSize > 0", "memcheck_fopen_readable_impl"},
    FileCase{"FcloseTracked", FileCall::kFclose, true, FileBefore::kTracked, Target::kExisting,
             Result::kOne, After::kNull, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    FileCase{"FcloseNull", FileCall::kFclose, true, FileBefore::kNull, Target::kExisting,
             Result::kOne, After::kNull, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    FileCase{"FcloseNullOff", FileCall::kFclose, false, FileBefore::kNull, Target::kExisting,
             Result::kZero, After::kNull, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    FileCase{"FcloseUntracked", FileCall::kFclose, true, FileBefore::kUntracked, Target::kExisting,
             Result::kZero, After::kUnchanged, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    FileCase{"FcloseUntrackedOff", FileCall::kFclose, false, FileBefore::kUntracked, Target::kExisting,
             Result::kZero, After::kUnchanged, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    FileCase{"FcloseAfterRelease", FileCall::kFclose, false, FileBefore::kStale, Target::kExisting,
             Result::kZero, After::kUnchanged, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    FileCase{"FcloseFails", FileCall::kFclose, true, FileBefore::kPendingFull, Target::kFull,
             Result::kLogicError, After::kNull, false, kCloseHead, kLineEnd,
             "((fclose(fptr)) != EOF)", "((fclose(fptr)) != (-1))", "memcheck_fclose_impl"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });
// clang-format on

// ---------------------------------------------------------------------------
// Blocks on either side of the size that gets a mapping of its own

constexpr size_t kMapMin = mem::kMappedBlockMin;

struct SizeCase {
  const char* name;
  size_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
constexpr SizeCase kSizes[] = {
    {"Small",    16},
    {"BelowMap", kMapMin - 1},
    {"AtMap",    kMapMin},
    {"AboveMap", kMapMin + 1},
    {"Large",    3 * kMapMin + 40},  // the enrollment's largest, not whole pages
};
// clang-format on

// A pattern with no period of a page or a power of two, so that contents moved
// by a page or copied short show.
unsigned char PatternAt(size_t i) { return static_cast<unsigned char>(i % 251 + 1); }

void Fill(void* block, size_t n) {
  auto* p = static_cast<unsigned char*>(block);
  for (size_t i = 0; i < n; ++i) p[i] = PatternAt(i);
}

// The first index where the pattern is not found, n when it is there throughout.
size_t PatternEnd(const void* block, size_t n) {
  const auto* p = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != PatternAt(i)) return i;
  return n;
}

bool AllZero(const void* block, size_t n) {
  const auto* p = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

bool Aligned(const void* p, size_t align) {
  return reinterpret_cast<std::uintptr_t>(p) % align == 0;
}

class MemoryCheckerSizes : public MemoryChecker, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(MemoryCheckerSizes, MallocFreeAndRefusals) {
  const size_t n = GetParam().size;
  ASSERT_EQ(On(), 1);
  void* block = nullptr;
  ASSERT_EQ(memcheck_malloc_impl(KIV_SITE, &block, n), 1);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(Aligned(block, alignof(std::max_align_t)));
  Fill(block, n);  // every byte is there

  // A pointer into the block is not the block: refused, nothing freed.
  void* const middle = static_cast<unsigned char*>(block) + n / 2;
  void* inside = middle;
  EXPECT_EQ(memcheck_free_impl(KIV_SITE, &inside), 0);
  EXPECT_EQ(inside, middle);
  EXPECT_EQ(PatternEnd(block, n), n);

  void* const freed = block;
  void* again = block;
  EXPECT_EQ(memcheck_free_impl(KIV_SITE, &block), 1);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(memcheck_free_impl(KIV_SITE, &again), 0);  // a second free is caught
  EXPECT_EQ(again, freed);
  EXPECT_EQ(Off(), 1);
}

TEST_P(MemoryCheckerSizes, CallocIsZeroAlsoWhereABlockWasFreedJustBefore) {
  const size_t n = GetParam().size;
  ASSERT_EQ(On(), 1);
  for (int round = 0; round < 3; ++round) {
    void* dirty = nullptr;
    ASSERT_EQ(memcheck_malloc_impl(KIV_SITE, &dirty, n), 1);
    std::memset(dirty, 0xFF, n);
    ASSERT_EQ(memcheck_free_impl(KIV_SITE, &dirty), 1);
    void* zeroed = nullptr;
    ASSERT_EQ(memcheck_calloc_impl(KIV_SITE, &zeroed, n, 1), 1);
    EXPECT_TRUE(Aligned(zeroed, alignof(std::max_align_t)));
    EXPECT_TRUE(AllZero(zeroed, n)) << "round " << round;
    Fill(zeroed, n);
    EXPECT_EQ(memcheck_free_impl(KIV_SITE, &zeroed), 1);
  }
  EXPECT_EQ(Off(), 1);
}

TEST_P(MemoryCheckerSizes, AlignedBlocksUpToAndBeyondAPage) {
  const size_t n = GetParam().size;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(On(), 1);
  for (const size_t align : {sizeof(void*), size_t{64}, size_t{128}, page, 4 * page}) {
    void* block = nullptr;
    ASSERT_EQ(memcheck_malloc_align_impl(KIV_SITE, &block, n, align), 1) << align;
    EXPECT_TRUE(Aligned(block, align)) << align;
    Fill(block, n);
    EXPECT_EQ(memcheck_free_impl(KIV_SITE, &block), 1) << align;
  }
  // Alignments posix_memalign refuses are refused at every size.
  for (const size_t align : {size_t{0}, size_t{48}, sizeof(void*) / 2, 3 * page}) {
    void* block = nullptr;
    EXPECT_THROW(memcheck_malloc_align_impl(KIV_SITE, &block, n, align), std::bad_alloc) << align;
    EXPECT_EQ(block, nullptr);
  }
  EXPECT_EQ(Off(), 1);
}

TEST_P(MemoryCheckerSizes, ReleaseFreesWhatIsLeftAndLateFreesAreRefused) {
  const size_t n = GetParam().size;
  ASSERT_EQ(On(), 1);
  void* plain = nullptr;
  void* zeroed = nullptr;
  void* aligned = nullptr;
  void* grown = nullptr;
  ASSERT_EQ(memcheck_malloc_impl(KIV_SITE, &plain, n), 1);
  ASSERT_EQ(memcheck_calloc_impl(KIV_SITE, &zeroed, n, 1), 1);
  ASSERT_EQ(memcheck_malloc_align_impl(KIV_SITE, &aligned, n, 64), 1);
  ASSERT_EQ(memcheck_realloc_impl(KIV_SITE, &grown, n), 1);
  for (void* p : {plain, zeroed, aligned, grown}) Fill(p, n);
  EXPECT_EQ(Off(), 0);  // something was left
  EXPECT_EQ(Off(), 1);  // and is gone
  ASSERT_EQ(On(), 1);
  for (void** p : {&plain, &zeroed, &aligned, &grown}) {
    void* const kept = *p;
    EXPECT_EQ(memcheck_free_impl(KIV_SITE, p), 0);
    EXPECT_EQ(*p, kept);
  }
  EXPECT_EQ(Off(), 1);
}

TEST_P(MemoryCheckerSizes, OffEveryGrantedBlockIsGivenBackAtOnce) {
  const size_t n = GetParam().size;
  void* block = nullptr;
  EXPECT_THROW(memcheck_malloc_impl(KIV_SITE, &block, n), std::bad_alloc);
  EXPECT_THROW(memcheck_calloc_impl(KIV_SITE, &block, n, 1), std::bad_alloc);
  EXPECT_THROW(memcheck_malloc_align_impl(KIV_SITE, &block, n, 64), std::bad_alloc);
  EXPECT_THROW(memcheck_realloc_impl(KIV_SITE, &block, n), std::bad_alloc);
  EXPECT_EQ(block, nullptr);
  ASSERT_EQ(On(), 1);
  EXPECT_EQ(Off(), 1);  // none of them registered
}

TEST_F(MemoryChecker, RequestsNoMappingCanHoldFailLikeMalloc) {
  const size_t kMax = std::numeric_limits<size_t>::max();
  ASSERT_EQ(On(), 1);
  void* block = nullptr;
  EXPECT_THROW(memcheck_malloc_impl(KIV_SITE, &block, kMax), std::bad_alloc);  // no whole pages
  EXPECT_EQ(block, nullptr);
  EXPECT_THROW(memcheck_calloc_impl(KIV_SITE, &block, kHuge, 2), std::bad_alloc);  // overflows
  EXPECT_EQ(block, nullptr);
  EXPECT_THROW(memcheck_calloc_impl(KIV_SITE, &block, 1, kHuge), std::bad_alloc);
  EXPECT_EQ(block, nullptr);
  EXPECT_THROW(memcheck_malloc_align_impl(KIV_SITE, &block, kHuge, 64), std::bad_alloc);
  EXPECT_EQ(block, nullptr);
  EXPECT_THROW(memcheck_realloc_impl(KIV_SITE, &block, kMax), std::bad_alloc);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(Off(), 1);  // none of them registered
}

INSTANTIATE_TEST_SUITE_P(Sizes, MemoryCheckerSizes, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           return info.param.name;
                         });

class MemoryCheckerResize : public MemoryChecker,
                            public ::testing::WithParamInterface<std::tuple<SizeCase, SizeCase>> {};

TEST_P(MemoryCheckerResize, ReallocKeepsTheContentsAcrossTheMappedSize) {
  const size_t from = std::get<0>(GetParam()).size;
  const size_t to = std::get<1>(GetParam()).size;
  ASSERT_EQ(On(), 1);
  void* block = nullptr;
  ASSERT_EQ(memcheck_malloc_impl(KIV_SITE, &block, from), 1);
  Fill(block, from);
  void* const old = block;
  ASSERT_EQ(memcheck_realloc_impl(KIV_SITE, &block, to), 1);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(Aligned(block, alignof(std::max_align_t)));
  const size_t kept = std::min(from, to);
  EXPECT_EQ(PatternEnd(block, kept), kept);
  std::memset(block, 0xA5, to);  // the whole new size is there

  // A failed resize leaves the block as it is, in the slot and in the registry.
  void* const resized = block;
  EXPECT_THROW(memcheck_realloc_impl(KIV_SITE, &block, kHuge), std::bad_alloc);
  EXPECT_EQ(block, resized);
  EXPECT_EQ(static_cast<unsigned char*>(block)[to - 1], 0xA5);

  // Back to the first size: the old address, if it moved, is not registered.
  ASSERT_EQ(memcheck_realloc_impl(KIV_SITE, &block, from), 1);
  Fill(block, from);
  if (block != old) {
    void* stale = old;
    EXPECT_EQ(memcheck_free_impl(KIV_SITE, &stale), 0);
  }
  EXPECT_EQ(memcheck_free_impl(KIV_SITE, &block), 1);
  EXPECT_EQ(Off(), 1);  // one entry all along
}

INSTANTIATE_TEST_SUITE_P(Sizes, MemoryCheckerResize,
                         ::testing::Combine(::testing::ValuesIn(kSizes),
                                            ::testing::ValuesIn(kSizes)),
                         [](const ::testing::TestParamInfo<std::tuple<SizeCase, SizeCase>>& info) {
                           return std::string(std::get<0>(info.param).name) + "To" +
                                  std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// What large blocks cost the process

// Resident kB of this process; -1 when unknown.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// An enrollment's blocks: 160 KB, each followed by a small block that outlives
// it, so that freed ones can never join the heap's end.
constexpr size_t kBlockBytes = 160 * 1024;
constexpr int kBlocks = 384;  // 60 MiB
constexpr long kBlocksKb = static_cast<long>(kBlocks * kBlockBytes / 1024);

// A host that freed a large block has raised the C library's own mapping
// threshold above the enrollment's blocks; a tracker relying on it keeps them.
void RaiseTheHeapsThreshold() {
  void* big = std::malloc(8 << 20);
  ASSERT_NE(big, nullptr);
  std::memset(big, 1, 8 << 20);
  std::free(big);
}

class MemoryCheckerFootprint : public MemoryChecker {
 protected:
  void SetUp() override {
    MemoryChecker::SetUp();
#ifdef KIV_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer's heap keeps freed blocks in quarantine";
#endif
    RaiseTheHeapsThreshold();
    ASSERT_EQ(On(), 1);
  }

  // The blocks, touched throughout, with their pins.
  void Take() {
    for (int i = 0; i < kBlocks; ++i) {
      void* block = nullptr;
      void* pin = nullptr;
      ASSERT_EQ(memcheck_malloc_impl(KIV_SITE, &block, kBlockBytes), 1);
      ASSERT_EQ(memcheck_malloc_impl(KIV_SITE, &pin, 64), 1);
      std::memset(block, 0x5A, kBlockBytes);
      blocks_.push_back(block);
      pins_.push_back(pin);
    }
  }

  std::vector<void*> blocks_;
  std::vector<void*> pins_;
};

TEST_F(MemoryCheckerFootprint, FreedLargeBlocksGoBackToTheSystem) {
  Take();
  const long full = ResidentKb();
  for (void*& block : blocks_) ASSERT_EQ(memcheck_free_impl(KIV_SITE, &block), 1);
  const long freed = ResidentKb();
  for (void*& pin : pins_) ASSERT_EQ(memcheck_free_impl(KIV_SITE, &pin), 1);
  // Half of it at least, whatever else the process did meanwhile.
  EXPECT_GE(full - freed, kBlocksKb / 2) << "resident " << full << " kB, after the frees " << freed;
  EXPECT_EQ(Off(), 1);
}

TEST_F(MemoryCheckerFootprint, ReleaseGivesLargeBlocksBackToTheSystem) {
  Take();
  void* kept = std::malloc(64);  // the host's own block, after the pins
  const long full = ResidentKb();
  EXPECT_EQ(Off(), 0);
  const long released = ResidentKb();
  std::free(kept);
  EXPECT_GE(full - released, kBlocksKb / 2)
      << "resident " << full << " kB, after the release " << released;
}

TEST_F(MemoryCheckerFootprint, CallocLeavesLargeBlocksUncommitted) {
  // The sizes of blocks just freed, dirty, as after an enrollment.
  Take();
  for (void*& block : blocks_) ASSERT_EQ(memcheck_free_impl(KIV_SITE, &block), 1);
  size_t resident = 0;
  for (int i = 0; i < kBlocks; ++i) {
    void* block = nullptr;
    ASSERT_EQ(memcheck_calloc_impl(KIV_SITE, &block, kBlockBytes / sizeof(float), sizeof(float)),
              1);
    resident += ResidentPages(block, kBlockBytes);
    blocks_[static_cast<size_t>(i)] = block;
  }
  const size_t pages = kBlocks * kBlockBytes / static_cast<size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_LE(resident, pages / 8) << "of " << pages << " pages";
  for (void* block : blocks_) EXPECT_TRUE(AllZero(block, kBlockBytes));
  EXPECT_EQ(Off(), 0);  // blocks and pins go with the release
}

// ---------------------------------------------------------------------------
// Registry as a whole

TEST_F(MemoryChecker, DuplicateRegistrationIsRefusedAndLeavesTheTrackerUsable) {
  ASSERT_EQ(On(), 1);
  void* block = nullptr;
  ASSERT_EQ(memcheck_malloc_impl(KIV_SITE, &block, 24), 1);
  // The address is already registered by the malloc above, so a second entry is refused with 0. In
  // these calls the last argument is false for a heap block and true for a file.
  EXPECT_EQ(append_address_map_and_check(KIV_SITE, MemCheckInfoPtr(), block, 24, false), 0);

  const std::string path = dir_.file("dump.pcm");
  FILE* f = nullptr;
  ASSERT_EQ(MEM_FOPEN(f, path.c_str(), "wb"), 1);
  EXPECT_EQ(append_address_map_and_check(KIV_SITE, MemCheckInfoPtr(), f, 8, true), 0);

  // The lock was given back: another thread allocates and frees.
  int other = 0;
  // If the refused registration had kept the lock, this thread would wait for it forever and join
  // would not return, so a hang here points to the lock. The join also has to come before other is
  // read.
  std::thread([&other] {
    void* p = nullptr;
    other = memcheck_malloc_impl(KIV_SITE, &p, 8) + memcheck_free_impl(KIV_SITE, &p);
  }).join();
  EXPECT_EQ(other, 2);

  // The first entries must have survived the refused ones, so the normal free and close still find
  // the block and the file.
  EXPECT_EQ(memcheck_free_impl(KIV_SITE, &block), 1);
  EXPECT_EQ(MEM_FCLOSE(f, path.c_str()), 1);
  // One entry each, not two.
  EXPECT_EQ(Off(), 1);
}

// Registers one block from each kind of allocation and one file, then releases with all four still
// held. It follows what the release does to memory, file and caller variables, and what later
// frees and closes answer.
TEST_F(MemoryChecker, ReleaseFreesBlocksClosesFilesAndLeavesSlotsAlone) {
  ASSERT_EQ(On(), 1);
  float* samples = nullptr;
  double* sums = nullptr;
  char* workspace = nullptr;
  FILE* dump = nullptr;
  const std::string path = dir_.file("utt.pcm");
  ASSERT_EQ(MEM_MALLOC(samples, 160 * sizeof(float)), 1);
  ASSERT_EQ(MEM_CALLOC(sums, 40, sizeof(double)), 1);
  ASSERT_EQ(MEM_MALLOC_ALIGN(workspace, 4096, 128), 1);
  ASSERT_EQ(MEM_FOPEN(dump, path.c_str(), "wb"), 1);
  ASSERT_EQ(std::fputs("pcm", dump), 1);  // still in the stream's buffer
  // The dump file is the only descriptor added since the fixture took its count.
  EXPECT_EQ(OpenFdCount(), fds_ + 1);

  // The release frees this memory, so the pointer is afterwards compared but never followed.
  const float* const kept = samples;
  // The answer is 0 because four entries were still registered. A caller can take it as a sign
  // that something had not been freed.
  EXPECT_EQ(Off(), 0);
  EXPECT_EQ(OpenFdCount(), fds_);
  EXPECT_EQ(ReadBytes(path), "pcm");  // closed, so flushed
  // The release does not clear the caller's variables: samples still holds its old address,
  // although the block is gone.
  EXPECT_EQ(samples, kept);
  // The first release emptied the registry, so this one has nothing to report.
  EXPECT_EQ(Off(), 1);

  // Late frees and closes find nothing to do; a second free would be caught.
  EXPECT_EQ(MEM_FREE(samples), 0);
  EXPECT_EQ(MEM_FREE(sums), 0);
  EXPECT_EQ(MEM_FREE(workspace), 0);
  EXPECT_EQ(MEM_FCLOSE(dump, path.c_str()), 0);
  // A free that finds no entry also leaves the slot alone instead of setting it to NULL.
  EXPECT_EQ(samples, kept);
}

TEST_F(MemoryChecker, SecondInitKeepsEveryEntry) {
  ASSERT_EQ(On(), 1);
  short* block = nullptr;
  ASSERT_EQ(MEM_MALLOC(block, 32), 1);
  // Must not clear the registry. If it did, the block would be forgotten and the free below would
  // answer 0.
  EXPECT_EQ(On(), 1);
  EXPECT_EQ(MEM_FREE(block), 1);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(Off(), 1);
}

TEST_F(MemoryChecker, TypedSlotIsWrittenBackAlsoWhenTheTrackerThrows) {
  int placeholder = 0;
  // Starts from a non-null address, so the NULL found later must have been written by the macro.
  int* p = &placeholder;
  // Off at load and after a release alike.
  EXPECT_THROW(MEM_MALLOC(p, 16), std::bad_alloc);
  // The calls behind the macros take a void** slot, while p is an int*, so the result has to be
  // carried back into p. This must happen on the way out of an exception too, or p would keep its
  // old address.
  EXPECT_EQ(p, nullptr);

  ASSERT_EQ(On(), 1);
  ASSERT_EQ(MEM_MALLOC(p, 4 * sizeof(int)), 1);
  ASSERT_NE(p, nullptr);
  // Writes the last of the four ints, so the pointer that came back must lead to the whole block.
  p[3] = 7;
  EXPECT_EQ(MEM_FREE(p), 1);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(Off(), 1);

  // The free above left p at NULL, so it is pointed at placeholder again; otherwise the last check
  // would pass without the macro writing anything.
  p = &placeholder;
  EXPECT_THROW(MEM_CALLOC(p, 4, sizeof(int)), std::bad_alloc);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
}  // namespace kiv::test
