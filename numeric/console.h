#pragma once
// The system's console lines: printed to standard output, unless the calling thread
// has switched them off with a ConsoleScope (a pipeline built without a console, as
// a library binding builds it).

namespace scenediff {

// printf to standard output when the calling thread's console is on; else nothing
// (returns 0).
int consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether the calling thread's console is on (it is unless a scope turned it off).
bool consoleOn();

// While alive, the calling thread's console is `on` (scopes nest).
class ConsoleScope {
  public:
    explicit ConsoleScope(bool on);
    ~ConsoleScope();
    ConsoleScope(const ConsoleScope&) = delete;
    ConsoleScope& operator=(const ConsoleScope&) = delete;

  private:
    bool previous_;
};

}  // namespace scenediff
