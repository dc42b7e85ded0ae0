/* A program for the tests of scripts/run32.sh: prints the width of its pointers and its arguments
 * after the first, one a line, and ends with the first as its exit status.
 *   echo_args <exit status> [argument...] */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    printf("%zu-bit\n", sizeof(void *) * 8);
    for (int i = 2; i < argc; ++i) printf("[%s]\n", argv[i]);
    return atoi(argv[1]);
}
