/*
 * Process entry point; hands argc and argv to Run and returns its status.
 */
#include "app/service.h"

int main(int argc, char** argv) { return quarion::app::Run(argc, argv); }
