// A DLL that needs_dll.exe imports. The build puts it in a folder of its own, where the loader
// never looks for needs_dll.exe's DLLs.
extern "C" __declspec(dllexport) int needed_dll_value() { return 7; }
