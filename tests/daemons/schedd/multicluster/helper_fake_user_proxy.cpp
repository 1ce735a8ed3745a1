// A stand-in user proxy child for the daemon's handle: it plays one
// scripted answer, named by FAKE_PROXY_SCRIPT, on its standard input and
// output (the pipe records of kwuserproxy):
//   ready0       the identity is refused: int 0 and a reason, exit 1
//   parse3       ready, ready for the file, the file read, step counts differ
//   ack:N        ready, the name lists read, final acknowledgement N (0: with
//                a reason)
// Its arguments are written to FAKE_PROXY_ARGS (one per line) when set.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>

#include "foundation/objects/element.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "kwapi/file/net_file.h"

namespace {

void put_int(KwStream& out, int v, const char* text = nullptr)
{
    out.encode();
    xdr_int(out.xdr(), &v);
    if (text) {
        string t(text);
        out.route(t);
    }
    out.endofrecord(TRUE);
}

}  // namespace

int main(int argc, char** argv)
{
    if (const char* f = std::getenv("FAKE_PROXY_ARGS")) {
        FILE* fp = std::fopen(f, "w");
        for (int i = 0; fp && i < argc; i++) std::fprintf(fp, "%s\n", argv[i]);
        if (fp) std::fclose(fp);
    }
    const char* script = std::getenv("FAKE_PROXY_SCRIPT");
    std::string s = script ? script : "";
    KwStream in(new FileDesc(0), XDR_DECODE);
    KwStream out(new FileDesc(1), XDR_ENCODE);
    // The credential.
    Element* e = nullptr;
    Element::route_decode(in, e);
    in.skiprecord();
    if (s == "ready0") {
        put_int(out, 0, "fake: not this user");
        return 1;
    }
    put_int(out, 1);
    if (s == "parse3") {
        put_int(out, 1);
        FileDesc sink(::open("/dev/null", O_WRONLY));
        NetFile nf("jcf", &sink, &in);
        nf.receiveFile();
        in.skiprecord();
        std::fprintf(stderr, "fake: the steps differ\n");
        put_int(out, 3);
        return 255;
    }
    if (s.compare(0, 4, "ack:") == 0) {
        int n = std::atoi(s.c_str() + 4);
        Vector<string> names;
        in.decode();
        names.route(in);
        in.skiprecord();
        put_int(out, n, n == 0 ? "fake: a file failed\n" : nullptr);
        return n > 0 ? 0 : 16;
    }
    return 2;
}
