/* Starts the program named by its first argument with an empty argument
 * vector (argc 0), as a caller of exec may. */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s program\n", argv[0]);
        return 99;
    }
    char *no_arguments[] = {NULL};
    execv(argv[1], no_arguments);
    perror("execv");
    return 99;
}
