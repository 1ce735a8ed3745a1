// ScaledNumber: an amount written in the largest unit of 1024 that it
// reaches, for the texts a person reads (the master's file-system monitor
// lines and mails).
//
// createUnitLabels(label) makes the seven unit labels from the label of
// the plain amount: with "B" they are "B", "KB", "MB", "GB", "TB", "PB",
// "EB"; with an empty label (a count) "", "K", "M", "G", "T", "P", "E".
// format() writes the amount divided by 1024 to the power of its unit,
// whole when the division is exact, else with two decimals (cut, not
// rounded; trailing zeros dropped), then a blank and the unit's label unless that is empty:
// 52428800 with "B" is "50 MB", 1536 is "1.5 KB", 1000 is "1000 B",
// 2048 with "" is "2 K". A negative amount is written whole in the first
// unit ("-1 B").
#ifndef VORAX_KWAPI_CLIENT_SCALED_NUMBER_H
#define VORAX_KWAPI_CLIENT_SCALED_NUMBER_H

#include <string>
#include <vector>

class ScaledNumber {
public:
    ScaledNumber(long long value, const std::string& label);

    // The labels of the units, smallest first.
    static std::vector<std::string> createUnitLabels(const std::string& label);
    std::string format() const;

    long long value() const { return amount; }

private:
    long long amount;
    std::vector<std::string> labels;
};

#endif
