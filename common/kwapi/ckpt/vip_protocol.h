// The conversation with the checkpoint product's virtual-IP server
// (docs/formats.md, "Virtual-IP server protocol"): what the client
// (QuillonVipClient) and our server stand-in (tools/vipserver) share. A TCP
// connection opens with the client's MUNGE credential (kwapi/auth); then
// each request and each answer is one frame: a 32-bit big-endian length
// (1 to MAX_FRAME) and that many bytes of ASCII text, words separated by
// one blank, no control characters.
//
//   STATUS network                      OK free [address ...]
//   NETMASK network                     OK netmask
//   GET network count owner             OK address ... (exactly count)
//   USE network owner address ...       OK
//   RELEASE network owner address ...   OK released
//
// Any refusal is answered "ERR text". Every word is checked by both sides.
#ifndef VORAX_KWAPI_CKPT_VIP_PROTOCOL_H
#define VORAX_KWAPI_CKPT_VIP_PROTOCOL_H

#include <string>
#include <vector>

class VipProtocol {
public:
    enum {
        MAX_FRAME = 65536,         // bytes of one request or answer
        MAX_ADDRESSES = 1024,      // addresses one request names or asks for
        MAX_NAME = 128,            // characters of a network name or an owner
        IO_TIMEOUT_MS = 10000,     // one frame, the credential, the connect
        MAX_REQUESTS = 256,        // requests on one connection
    };

    // A network name: 1 to MAX_NAME of letters, digits and "._:/-".
    static bool validNetwork(const std::string& s);
    // An owner (a step identifier): 1 to MAX_NAME of letters, digits and
    // "._-", beginning with a letter or a digit (so that it is never the
    // "-" of a free address in the server's state file).
    static bool validOwner(const std::string& s);
    // A dotted IPv4 address in its canonical form ("10.8.0.1", no leading
    // zeros); value (may be null) receives it in host order.
    static bool validAddress(const std::string& s, unsigned int* value = nullptr);
    // A netmask: a canonical dotted address whose bits are contiguous.
    static bool validNetmask(const std::string& s);
    // The canonical text of an address given in host order.
    static std::string addressText(unsigned int value);

    // Splits a frame's text at single blanks; false when it is empty,
    // holds a control or non-ASCII character, or two blanks in a row, or
    // begins or ends with a blank.
    static bool splitWords(const std::string& text, std::vector<std::string>& words);

    // One frame on fd, within timeoutMs. 1 done; 0 failed, with the reason
    // (the connection is then unusable).
    static int writeFrame(int fd, const std::string& text, std::string& reason, int timeoutMs = IO_TIMEOUT_MS);
    static int readFrame(int fd, std::string& text, std::string& reason, int timeoutMs = IO_TIMEOUT_MS);
};

#endif
