// kwuserproxy: the job queue daemon's user proxy (see proxy/kw_user_proxy.h).
#include "proxy/kw_user_proxy.h"

int main(int argc, char** argv)
{
    KwUserProxy* proxy = new KwUserProxy();
    int rc = proxy->main(argc, argv);
    delete proxy;
    return rc;
}
