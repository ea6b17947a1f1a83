// Built into the program only in the sanitizer build.
//
// Qt WebEngine's embedded Chromium frees some objects of its own with a sized delete whose size is
// not the allocated one: both the allocation and the delete lie inside libQt6WebEngineCore, yet the
// check runs in this process because AddressSanitizer's operator delete serves every library.
// AddressSanitizer offers no suppression by library for this report, so the one process that hosts
// the web engine leaves that single check out; the test programs, which run the same code of ours
// without the web engine, keep it. Settings given in ASAN_OPTIONS still take precedence.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
