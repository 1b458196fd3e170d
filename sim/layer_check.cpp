// Links one layer of the simulator whole (see CMakeLists.txt); runs nothing.
int main() { return 0; }
