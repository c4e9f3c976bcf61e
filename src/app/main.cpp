/*
 * Passes the arguments to run_app and exits with its result.
 */
#include "app/app.h"

int main(int argc, char** argv) { return kestrova::app::run_app(argc, argv); }
