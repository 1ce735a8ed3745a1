#include "kwapi/client/scaled_number.h"

#include <cstdio>

ScaledNumber::ScaledNumber(long long value, const std::string& label)
    : amount(value), labels(createUnitLabels(label))
{
}

std::vector<std::string> ScaledNumber::createUnitLabels(const std::string& label)
{
    static const char* const prefixes[] = {"", "K", "M", "G", "T", "P", "E"};
    std::vector<std::string> out;
    for (const char* p : prefixes)
        out.push_back(std::string(p) + label);
    return out;
}

std::string ScaledNumber::format() const
{
    size_t unit = 0;
    // 1024^6 is the last unit a 64-bit amount reaches.
    while (amount >= 0 && unit + 1 < labels.size() && amount >= (1LL << (10 * (unit + 1))))
        unit++;
    const long long div = 1LL << (10 * unit);
    char buf[64];
    if (amount % div == 0) {
        std::snprintf(buf, sizeof buf, "%lld", amount / div);
    } else {
        // The whole part and two decimals of the rest (cut, not rounded),
        // in integers wide enough for every 64-bit amount.
        const long long whole = amount / div;
        const long long hundredths =
            static_cast<long long>(static_cast<unsigned __int128>(amount % div) * 100 / static_cast<unsigned __int128>(div));
        std::snprintf(buf, sizeof buf, "%lld.%02lld", whole, hundredths);
    }
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0')
            s.pop_back();
        if (s.back() == '.')
            s.pop_back();
    }
    if (!labels[unit].empty())
        s += " " + labels[unit];
    return s;
}
