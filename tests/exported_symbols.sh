#!/usr/bin/env bash
# The shared library exports its C families and nothing else.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)

status=0
expected="KIVE_Trainer_init KIVE_Trainer_pushToTalk KIVE_Trainer_inputSignal
KIVE_Trainer_diagnose KIVE_Trainer_getCurUtterance KIVE_Trainer_enroll KIVE_Trainer_release
KIVE_Trainer_backgroundUpdate KIVE_Trainer_version KIVE_Trainer_setArg KIVE_Trainer_getArg
TRB_error_singleton_set TRB_error_singleton_reset TRB_error_singleton_get
P25_inform_send P25_inform_poll P25_inform_version my_twiddleCoef_256_q31
myBitRevIndexTable_fixed_256 myrealCoefAQ31 myrealCoefBQ31"
for name in $expected; do
  if ! grep -qx "$name" <<<"$symbols"; then
    echo "missing export: $name"
    status=1
  fi
done

# The exported tables are data; an AddressSanitizer build adds an indicator symbol
# beside each.
allowed='^(KIVE_Trainer_|TRB_error_singleton_|memcheck_[a-z_]+_impl$|MemCheckInfoPtr$|append_address_map_and_check$|fft_real$|fft_cmplx$|DIF_FFT(_C_code|_INV|_INV_C_code|_normalize)?$|spk_model_[A-Za-z0-9_]+$|mem_(empty|init|rewind|write)$|P23_enroll_[A-Za-z0-9_]+$|KIV_I_AP_enroll_[A-Za-z0-9_]+$|P25_test_[A-Za-z0-9_]+$|P25_inform_[A-Za-z0-9_]+$|(__odr_asan\.)?(my_twiddleCoef_256_q31|myBitRevIndexTable_fixed_256|myrealCoef[AB]Q31)$)'
unexpected=$(grep -Ev "$allowed" <<<"$symbols" || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exports:"
  echo "$unexpected"
  status=1
fi
exit $status
