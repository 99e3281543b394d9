// Built into each plug-in library of the Windows build (mingw-w64), which carries its own C++
// run-time, linked statically. The run-time's exception support keeps an emergency pool on the
// heap for the library's life; a server that unloads and loads the plug-in again would lose one
// pool (about 19 kB) per cycle. It goes back when the library is unloaded; exceptions need only
// the heap.
namespace __gnu_cxx {
void __freeres();
}

namespace {
struct RunTimeRelease {
  RunTimeRelease() = default;
  RunTimeRelease(const RunTimeRelease&) = delete;
  RunTimeRelease& operator=(const RunTimeRelease&) = delete;
  ~RunTimeRelease() { __gnu_cxx::__freeres(); }
};
RunTimeRelease g_runTimeRelease;
}  // namespace
