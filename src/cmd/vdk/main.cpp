#include <cstdio>
int main() { std::puts("vdk"); return 0; }
