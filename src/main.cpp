/*
 * Starts the program by handing the command line to runApplication.
 */
#include "app/entry.h"

int main(int argc, char** argv)
{
    return qv::app::runApplication(argc, argv);
}
