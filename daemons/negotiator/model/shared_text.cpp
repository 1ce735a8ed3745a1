// SharedText: privately built texts exchanged for one counted copy each.
#include "model/shared_text.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

struct SharedText::Held {
    explicit Held(const char* t) : text(t) {}
    string text;
    // Holders of a listed copy, counted under the table's mutex.
    int refs = 1;
    // The table's copy: its characters never change again.
    bool listed = false;
};

namespace {

// The table's keys are the listed copies' own characters.
struct Table {
    std::mutex lock;
    std::unordered_map<std::string_view, SharedText::Held*> texts;
};

// Never destroyed: a step given back while the program ends still finds it.
Table& table()
{
    static Table* t = new Table();
    return *t;
}

std::string_view key(const string& s) { return std::string_view(s.chars(), static_cast<size_t>(s.length())); }

}  // namespace

SharedText::SharedText(const SharedText& other)
{
    *this = other;
}

SharedText& SharedText::operator=(const SharedText& other)
{
    if (this == &other || held == other.held)
        return *this;
    if (other.held != nullptr && other.held->listed) {
        Table& t = table();
        {
            std::lock_guard<std::mutex> g(t.lock);
            other.held->refs++;
        }
        release();
        held = other.held;
        return *this;
    }
    return assign(other.chars());
}

const string& SharedText::get() const
{
    static const string none;
    return held != nullptr ? held->text : none;
}

bool SharedText::isShared() const
{
    return held != nullptr && held->listed;
}

SharedText& SharedText::assign(const char* text)
{
    if (text == nullptr || *text == '\0') {
        release();
        return *this;
    }
    if (held != nullptr && !held->listed) {
        held->text = string(text);   // a copy first: text may be this one's own characters
        return *this;
    }
    Held* made = new Held(text);
    release();
    held = made;
    return *this;
}

SharedText& SharedText::append(const char* text)
{
    if (text == nullptr || *text == '\0')
        return *this;
    if (held == nullptr) {
        held = new Held(text);
        return *this;
    }
    if (!held->listed) {
        held->text += text;
        return *this;
    }
    Held* made = new Held(held->text.chars());
    made->text += text;
    release();
    held = made;
    return *this;
}

void SharedText::share()
{
    if (held == nullptr || held->listed)
        return;
    Table& t = table();
    Held* found = nullptr;
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.texts.find(key(held->text));
        if (it != t.texts.end()) {
            found = it->second;
            found->refs++;
        } else {
            held->listed = true;
            held->refs = 1;
            t.texts.emplace(key(held->text), held);
        }
    }
    if (found != nullptr) {
        delete held;
        held = found;
    }
}

void SharedText::release()
{
    Held* h = held;
    held = nullptr;
    if (h == nullptr)
        return;
    if (h->listed) {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        if (--h->refs > 0)
            return;
        t.texts.erase(key(h->text));
    }
    delete h;
}

int SharedText::tableSize()
{
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    return static_cast<int>(t.texts.size());
}
