// kwclusterauth: root creates this cluster's authentication material for
// the TLS link between clusters (a private key, its certificate and the
// directory of the other clusters' certificates) with the library's
// public call, which makes its own checks and never replaces material
// already there. Exit status 0 on success, 1 otherwise.
#include <unistd.h>

#include "common/cmd_fragment.h"
#include "common/cmd_frame.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/kw_cluster_auth_api.h"
#include "kwapi/client/kw_query_api.h"

namespace {

const CmdFragment kUsage[] = {
    {1, 41, "Usage: %1$s"}, {1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"}, {1, 47, " |"},
    {1, 49, " -v"},         {1, 47, " |"}, {1, 129, "-k"}, {1, 45, " }"}, {0, 0, nullptr, "\n"},
};

const CmdFragment kHelp[] = {
    {0, 0, " -k", "\n\n"},
    {54, 5, "  Creates a public and private key, a security certificate,\n     and a directory for authorized keys."},
    {0, 0, nullptr, "\n"},
};

}  // namespace

int main(int argc, char** argv)
{
    static CmdFrame f("kwclusterauth");
    f.checkArguments(argc, argv);
    const CmdFragmentTexts texts = cmd_fragment_texts(kUsage, kHelp);
    cmd_question_scan(f, argc, argv, texts);
    int create = 0;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "v?Hk")) != -1) {
        switch (c) {
        case 'k': create++; break;
        default: cmd_common_option(f, c, texts);
        }
    }
    if (create != 1 || optind != argc) {
        print_fragments(kUsage);
        f.end(1);
    }
    KwClusterAuthRequest request = {0};
    KwClusterAuthRequest* list[] = {&request, nullptr};
    KwError* error = nullptr;
    f.toStderr();
    int rc = kw_cluster_auth(KW_CLUSTER_AUTH_INTERFACE_VERSION, &error, list);
    f.toStdout();
    kw_error(error, 1);
    delete error;
    f.end(rc == 0 ? 0 : 1);
}
