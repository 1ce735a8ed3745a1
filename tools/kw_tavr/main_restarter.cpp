// kw_tavr-restarter (see restarter_helper.h).
#include "restarter_helper.h"

int main(int argc, char** argv)
{
    return restarterMain(argc, argv);
}
