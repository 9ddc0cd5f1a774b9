#include "desktop/run.hpp"

int main() { return desktop::run(); }
