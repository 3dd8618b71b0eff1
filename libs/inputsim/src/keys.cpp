#include "libs/inputsim/src/keys.h"

namespace inputsim {

// The wire index of a key is its enumerator, so the count and the order must agree.
static_assert(static_cast<size_t>(InputKeyKind::Raw) + 1 == kInputKeyCount);

}  // namespace inputsim
