// A program that cannot start: the DLL it imports (needed_dll.cpp) is not beside it, nor in the
// working folder or on PATH.
extern "C" __declspec(dllimport) int needed_dll_value();

int main() { return needed_dll_value(); }
