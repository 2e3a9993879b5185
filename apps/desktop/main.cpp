// brantle: the desktop program.
#include "apps/desktop/app/desktop.h"

int main(int argc, char** argv) { brantle::desktop::run(argc, argv); }
