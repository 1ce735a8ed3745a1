// kw_tavr-execute (see execute_helper.h).
#include "execute_helper.h"

int main(int argc, char** argv)
{
    return executeMain(argc, argv);
}
