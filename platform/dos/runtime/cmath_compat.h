// newlib lacks a few of the C99 math functions that libstdc++ checks for, so its <cmath>
// leaves out all of them from std; the ones the program uses are added here (included before
// every source of the DOS programs).
#pragma once
#ifdef __cplusplus
#include <cmath>
namespace std {
using ::llround;
using ::lround;
using ::round;
using ::trunc;
}  // namespace std
#endif
