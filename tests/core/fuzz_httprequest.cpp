// libFuzzer target for the pushed-request parser.
#include "httprequestcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    httprequestcheck::checkOne(data, size);
    return 0;
}
