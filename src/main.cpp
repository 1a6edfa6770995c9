#include <cstdio>
int main() { std::puts("1.0.18"); return 0; }
