// The library carries its C++ runtime, whose exception-handling emergency
// pool is allocated when the library is loaded and freed by nothing when it
// is unloaded: a host that loads the library for each check, and unloads it
// after, would lose that memory every time. The runtime's own release
// function frees it, as the library's static objects are destroyed.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace nimbrel {
namespace {

struct ReleaseRuntimeAtUnload {
    ~ReleaseRuntimeAtUnload() { __gnu_cxx::__freeres(); }
} release_runtime_at_unload;

}  // namespace
}  // namespace nimbrel
