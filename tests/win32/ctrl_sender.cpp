// Starts a console program and breaks it off at a chosen moment with a console control event,
// for the end-to-end cases of the Win32 program (tests/e2e/cases_break.py runs it under wine):
//
//   ctrl_sender RESULT EVENT FILE BYTES PROGRAM [ARGUMENTS...]
//
// EVENT: "c"      Ctrl+C as the console raises it: the sender makes a console of its own, the
//                 program shares it, and GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) goes to
//                 every process of the console (the sender ignores it);
//        "break", "close"
//                 Ctrl+Break or the console window closing, delivered as Windows delivers
//                 every control event: a thread of the program's process that starts at
//                 kernelbase's CtrlRoutine with the event. (wine's console refuses to raise
//                 CTRL_BREAK_EVENT: GenerateConsoleCtrlEvent fails with error 6, and it has
//                 no window to close.)
// The event goes out once FILE (a path as the program sees it) holds at least BYTES bytes; the
// sender looks every millisecond. The program's output is passed on to the sender's standard output as it comes; its standard
// input is the sender's. RESULT (a file) gets "sent 1" (or "sent 0" when the program ended
// first or the event could not be delivered) and "exit " with the program's exit code in
// hexadecimal; the sender ends with the program's exit code.
//
// "break" and "close" stand in for the console. What they model of the published rules: the
// event reaches the process on a new thread of its own, which runs the handlers that the
// process registered, the last registered first, until one returns TRUE, and otherwise the
// default handler, which ends the process (kernelbase's CtrlRoutine, the routine that runs
// this list, started with the event as the thread's parameter); the thread comes at any
// moment, whatever the program's other threads are doing; the program's standard handles stay
// as they were. What they do not model: the event goes only to the program, not to every
// process attached to the console; after CTRL_CLOSE_EVENT Windows ends the process once its
// handler returns (the program ends itself there) or when the handler takes longer than about
// five seconds (the sender waits without a limit); a real closing also takes the console away,
// so that writes to it may fail (here the output is a pipe that stays); and Ctrl+Break typed at
// a keyboard, which the console turns into the same event.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

BOOL WINAPI ignoreEvent(DWORD) { return TRUE; }

// True when the event went out.
bool send(const std::string& event, HANDLE process) {
  if (event == "c") {
    if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return true;
    std::fprintf(stderr, "GenerateConsoleCtrlEvent: error %lu\n", GetLastError());
    return false;
  }
  DWORD code = event == "break" ? CTRL_BREAK_EVENT : CTRL_CLOSE_EVENT;
  // kernelbase lies at the same address in every process of a session.
  FARPROC found = GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine");
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(found));
  HANDLE thread =
      routine ? CreateRemoteThread(process, nullptr, 0, routine,
                                   reinterpret_cast<void*>(static_cast<DWORD_PTR>(code)), 0,
                                   nullptr)
              : nullptr;
  if (!thread) {
    std::fprintf(stderr, "CreateRemoteThread: error %lu\n", GetLastError());
    return false;
  }
  CloseHandle(thread);
  return true;
}

struct Pump {
  HANDLE from;
  HANDLE to;
};

DWORD WINAPI pump(void* arg) {
  Pump* p = static_cast<Pump*>(arg);
  char block[4096];
  DWORD got = 0;
  while (ReadFile(p->from, block, sizeof block, &got, nullptr) && got > 0) {
    DWORD written = 0;
    WriteFile(p->to, block, got, &written, nullptr);
  }
  return 0;
}

int64_t fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return static_cast<int64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

// The command line of the program, each argument quoted where it must be.
std::string commandLine(int argc, char** argv, int first) {
  std::string line;
  for (int i = first; i < argc; ++i) {
    if (!line.empty()) line += ' ';
    std::string arg = argv[i];
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    for (char c : arg) {
      if (c == '"') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string event = argc > 2 ? argv[2] : "";
  if (argc < 6 || (event != "c" && event != "break" && event != "close")) {
    std::fprintf(stderr, "ctrl_sender RESULT c|break|close FILE BYTES PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  const char* resultPath = argv[1];
  const std::string file = argv[3];
  const int64_t bytes = std::atoll(argv[4]);

  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (event == "c") {
    // A console of our own that the program shares; the standard handles stay as they were.
    FreeConsole();
    if (!AllocConsole()) {
      std::fprintf(stderr, "AllocConsole: error %lu\n", GetLastError());
      return 2;
    }
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, err);
    SetConsoleCtrlHandler(ignoreEvent, TRUE);
  }

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd, writeEnd;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return 2;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(in, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SetHandleInformation(err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOA start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = in;
  start.hStdOutput = writeEnd;
  start.hStdError = err;
  PROCESS_INFORMATION info{};
  std::string line = commandLine(argc, argv, 5);
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                      &info)) {
    std::fprintf(stderr, "CreateProcess %s: error %lu\n", line.c_str(), GetLastError());
    return 2;
  }
  CloseHandle(writeEnd);
  Pump pumping{readEnd, out};
  HANDLE pumpThread = CreateThread(nullptr, 0, pump, &pumping, 0, nullptr);

  bool tried = false, sent = false;
  while (WaitForSingleObject(info.hProcess, tried ? INFINITE : 1) == WAIT_TIMEOUT) {
    if (fileSize(file) < bytes) continue;
    tried = true;
    sent = send(event, info.hProcess);
  }
  WaitForSingleObject(pumpThread, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  if (FILE* result = std::fopen(resultPath, "w")) {
    std::fprintf(result, "sent %d\nexit %08lX\n", sent ? 1 : 0, code);
    std::fclose(result);
  }
  return static_cast<int>(code);
}
