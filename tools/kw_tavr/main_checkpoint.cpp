// kw_tavr-checkpoint (see checkpoint_helper.h).
#include "checkpoint_helper.h"

int main(int argc, char** argv)
{
    return checkpointMain(argc, argv);
}
