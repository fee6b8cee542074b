// A library of its own code and data and nothing else, for the shared-object list to find.
extern "C" {
__declspec(dllexport) int so_probe_data = 1;
__declspec(dllexport) int so_probe_first(int x) { return x + so_probe_data; }
__declspec(dllexport) int so_probe_second(int x) { return x * so_probe_data; }
}
