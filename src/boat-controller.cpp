#include "main.h"
int main(int argc, char **argv) {
    return boat_main(argc, argv);
}
