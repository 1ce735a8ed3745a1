// libzq_mc.so, our stand-in: sessions and selective queries over the peer
// domain of the description file.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "peer_domain.h"
#include "zq_api.h"

struct mc_session_t {
    int scope;
    zq::PeerDomain pd;
};

namespace {

// Error codes of our own (the description file gives the others).
const int kBadArgument = 2;
const int kBadSelection = 3;
const int kScopeMismatch = 4;
const int kUnknownClass = 5;

// What one answer owns: the entries handed out and the texts and
// attribute arrays they point to.
struct Answer {
    std::vector<mc_query_rsp_t> entries;
    std::vector<std::vector<mc_attribute_t>> attrs;
    std::vector<std::unique_ptr<std::string>> texts;
    const char* keep(const std::string& s)
    {
        texts.push_back(std::make_unique<std::string>(s));
        return texts.back()->c_str();
    }
};

std::mutex answersLock;
std::map<const mc_query_rsp_t*, Answer*> answers;

mc_query_rsp_t* hand_out(Answer* a, unsigned* count)
{
    for (size_t i = 0; i < a->entries.size(); i++) {
        a->entries[i].attrs = a->attrs[i].empty() ? nullptr : a->attrs[i].data();
        a->entries[i].attr_count = (unsigned)a->attrs[i].size();
    }
    *count = (unsigned)a->entries.size();
    if (a->entries.empty()) {
        // An empty answer still gets an entry array, so that every answer
        // is freed the same way.
        a->entries.push_back(mc_query_rsp_t{});
        a->attrs.emplace_back();
    }
    std::lock_guard<std::mutex> g(answersLock);
    answers[a->entries.data()] = a;
    return a->entries.data();
}

void add_entry(Answer* a, int code, const std::string& message)
{
    mc_query_rsp_t e{};
    e.error.error_code = code;
    e.error.error_msg = a->keep(message);
    a->entries.push_back(e);
    a->attrs.emplace_back();
}

mc_attribute_t attribute(Answer* a, const std::string& name, int type, const std::string& text)
{
    mc_attribute_t v{};
    v.name = a->keep(name);
    v.type = type;
    switch (type) {
    case MC_TEXT: v.value.text = a->keep(text); break;
    case MC_UINT32: v.value.u32 = (uint32_t)strtoull(text.c_str(), nullptr, 0); break;
    case MC_INT32:
        v.value.i32 = text[0] == '-' ? (int32_t)strtoll(text.c_str(), nullptr, 10)
                                     : (int32_t)(uint32_t)strtoull(text.c_str(), nullptr, 0);
        break;
    default: v.value.u64 = (uint64_t)strtoull(text.c_str(), nullptr, 0); break;
    }
    return v;
}

int query_nodes(const mc_session_t* s, const char* selection, const char** names, unsigned n, Answer* a)
{
    if (selection != nullptr) return zq::set_error(kBadSelection, "Qorvix.PeerNode takes no selection");
    if (s->pd.queryNodes.code != 0) return zq::set_error(s->pd.queryNodes.code, s->pd.queryNodes.message);
    for (unsigned i = 0; i < n; i++) {
        if (strcmp(names[i], "Name") != 0) {
            add_entry(a, MC_ATTRIBUTE_NOT_DEFINED,
                      std::string("The attribute ") + names[i] + " is not defined for Qorvix.PeerNode.");
            return 0;
        }
    }
    if (s->pd.nodesEntry.code != 0) {
        add_entry(a, s->pd.nodesEntry.code, s->pd.nodesEntry.message);
        return 0;
    }
    for (const zq::Node& node : s->pd.nodes) {
        add_entry(a, 0, "");
        for (unsigned i = 0; i < n; i++) a->attrs.back().push_back(attribute(a, "Name", MC_TEXT, node.name));
    }
    return 0;
}

int query_interfaces(const mc_session_t* s, const char* selection, const char** names, unsigned n, Answer* a)
{
    static const char kPrefix[] = "NodeNameList == \"";
    std::string sel = selection ? selection : "";
    if (sel.compare(0, sizeof kPrefix - 1, kPrefix) != 0 || sel.size() < sizeof kPrefix || sel.back() != '"')
        return zq::set_error(kBadSelection, "The selection \"" + sel + "\" is not understood.");
    std::string nodeName = sel.substr(sizeof kPrefix - 1, sel.size() - sizeof kPrefix);
    const zq::Node* node = s->pd.node(nodeName);
    if (node != nullptr && node->query.code != 0) return zq::set_error(node->query.code, node->query.message);
    std::vector<int> types;
    for (unsigned i = 0; i < n; i++) {
        int t = zq::interface_attribute_type(names[i], s->pd.legacyInterfaces);
        if (t < 0) {
            add_entry(a, MC_ATTRIBUTE_NOT_DEFINED,
                      std::string("The attribute ") + names[i] + " is not defined for Qorvix.NetworkInterface.");
            return 0;
        }
        types.push_back(t);
    }
    if (node == nullptr) return 0;
    if (node->entry.code != 0) {
        add_entry(a, node->entry.code, node->entry.message);
        return 0;
    }
    for (const zq::Interface& in : node->interfaces) {
        add_entry(a, 0, "");
        for (unsigned i = 0; i < n; i++) {
            const std::string* v = in.find(names[i]);
            if (v != nullptr) a->attrs.back().push_back(attribute(a, names[i], types[i], *v));
        }
    }
    return 0;
}

}  // namespace

extern "C" {

int mc_start_session_2(int contact, int options, int scope, mc_sess_hndl_t* session)
{
    if (session == nullptr) return zq::set_error(kBadArgument, "No session handle to fill.");
    std::unique_ptr<mc_session_t> s(new (std::nothrow) mc_session_t);
    if (!s) return zq::set_error(ENOMEM, "Out of memory.");
    std::string why;
    int rc = zq::load_peer_domain(s->pd, why);
    if (rc != 0) return zq::set_error(rc, why);
    if (s->pd.startSession.code != 0) return zq::set_error(s->pd.startSession.code, s->pd.startSession.message);
    bool iw = s->pd.name == "IW";
    if (scope != MC_SESSION_LOCAL && scope != MC_SESSION_PEER_DOMAIN)
        return zq::set_error(kBadArgument, "Session scope " + std::to_string(scope) + " is not known.");
    if (iw != (scope == MC_SESSION_LOCAL))
        return zq::set_error(kScopeMismatch, iw ? "No peer domain is online on this node."
                                                : "A local session is not offered in a peer domain.");
    s->scope = scope;
    *session = s.release();
    return 0;
}

int mc_query_p_select_bp_1(mc_sess_hndl_t session, mc_query_rsp_t** rsp, unsigned* count, const char* class_name,
                           const char* selection, const char** attr_names, unsigned attr_count, int options)
{
    if (session == nullptr || rsp == nullptr || count == nullptr || class_name == nullptr ||
        (attr_count > 0 && attr_names == nullptr))
        return zq::set_error(kBadArgument, "A query argument is missing.");
    std::unique_ptr<Answer> a(new (std::nothrow) Answer);
    if (!a) return zq::set_error(ENOMEM, "Out of memory.");
    int rc;
    if (strcmp(class_name, "Qorvix.PeerNode") == 0) {
        rc = query_nodes(session, selection, attr_names, attr_count, a.get());
    } else if (strcmp(class_name, "Qorvix.NetworkInterface") == 0) {
        rc = query_interfaces(session, selection, attr_names, attr_count, a.get());
    } else {
        rc = zq::set_error(kUnknownClass, std::string("The resource class ") + class_name + " is not known.");
    }
    if (rc != 0) return rc;
    *rsp = hand_out(a.release(), count);
    return 0;
}

int mc_free_response_1(mc_query_rsp_t* rsp)
{
    Answer* a = nullptr;
    {
        std::lock_guard<std::mutex> g(answersLock);
        auto it = answers.find(rsp);
        if (it == answers.end()) return zq::set_error(kBadArgument, "The response was not handed out or is freed.");
        a = it->second;
        answers.erase(it);
    }
    delete a;
    return 0;
}

int mc_end_session_1(mc_sess_hndl_t session)
{
    if (session == nullptr) return zq::set_error(kBadArgument, "No session to end.");
    zq::Failure f = session->pd.endSession;
    delete session;
    if (f.code != 0) return zq::set_error(f.code, f.message);
    return 0;
}
}
