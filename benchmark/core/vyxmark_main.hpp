// The entry of vyxmark as a function, so that a launcher can run the whole
// program in its own process after changing process-wide library settings.
#ifndef VYXMARK_MAIN_HPP
#define VYXMARK_MAIN_HPP

// Runs vyxmark on its command line and returns the exit status.
int vyxmark_main(int argc, char **argv);

#endif
