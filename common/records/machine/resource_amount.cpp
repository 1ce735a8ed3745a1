#include "records/machine/resource_amount.h"

template class ResourceAmount<int>;
template class ResourceAmount<unsigned long long>;
template class ResourceAmountUnsigned<unsigned long long, long long>;
