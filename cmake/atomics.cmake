# Whether the compiler's atomics need libatomic: on processors without 64-bit
# atomic instructions (armel) they are calls into it. Sets ZQV_ATOMIC_LIBS to
# what the library and the program link, empty where nothing is needed.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)
set(zqv_atomics_probe [=[
#include <atomic>
#include <cstdint>
std::atomic<uint64_t> wide{0};
std::atomic<uint32_t> narrow{0};
int main() {
    uint64_t old = wide.load();
    wide.compare_exchange_strong(old, old + 1);
    wide.store(narrow.fetch_add(1));
    return wide.is_lock_free() && narrow.is_lock_free() ? 0 : 1;
}
]=])
check_cxx_source_compiles("${zqv_atomics_probe}" ZQV_ATOMICS_BUILTIN)
set(ZQV_ATOMIC_LIBS "")
if(NOT ZQV_ATOMICS_BUILTIN)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${zqv_atomics_probe}" ZQV_ATOMICS_LIBATOMIC)
  cmake_pop_check_state()
  if(NOT ZQV_ATOMICS_LIBATOMIC)
    message(FATAL_ERROR "64-bit atomics link neither without libatomic nor with it")
  endif()
  set(ZQV_ATOMIC_LIBS atomic)
  # clang warns at each 64-bit atomic that becomes a call: here that is meant.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-Wno-atomic-alignment)
  endif()
endif()
