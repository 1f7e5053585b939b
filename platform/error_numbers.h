// The run-time error numbers the exit handler explains (their texts are in runtime_error.cpp).
// Every platform layer and the fake platform map the system's failures onto these.
#pragma once

namespace tarvino {

inline constexpr int kErrInvalidFunction = 1;
inline constexpr int kErrFileNotFound = 2;
inline constexpr int kErrPathNotFound = 3;
inline constexpr int kErrTooManyFiles = 4;
inline constexpr int kErrAccessDenied = 5;
inline constexpr int kErrInvalidHandle = 6;
inline constexpr int kErrInvalidAccess = 12;
inline constexpr int kErrInvalidDrive = 15;
inline constexpr int kErrCurrentDirectory = 16;
inline constexpr int kErrNotSameDevice = 17;
inline constexpr int kErrNoMoreFiles = 18;
inline constexpr int kErrSeek = 25;  // DOS: seek error
inline constexpr int kErrShareViolation = 32;  // another process holds the file
inline constexpr int kErrDiskRead = 100;
inline constexpr int kErrDiskWrite = 101;
inline constexpr int kErrFileNotOpen = 103;
inline constexpr int kErrNotOpenForOutput = 105;
inline constexpr int kErrWriteProtected = 150;
inline constexpr int kErrDivisionByZero = 200;
inline constexpr int kErrRangeCheck = 201;
inline constexpr int kErrStackOverflow = 202;
inline constexpr int kErrHeapOverflow = 203;
inline constexpr int kErrFloatingPoint = 207;
inline constexpr int kErrArithmeticOverflow = 215;
inline constexpr int kErrProtectionFault = 216;  // 32-bit builds: access violation
inline constexpr int kErrUnhandledException = 217;

}  // namespace tarvino
