// The program each layer library is linked into alone (cmake/LayerLibraries.cmake): it
// only has to link.
int main() { return 0; }
