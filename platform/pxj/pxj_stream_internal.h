// The stream reader and writer shared by the stream calls and the file calls.
#ifndef PXJ_STREAM_INTERNAL_H
#define PXJ_STREAM_INTERNAL_H

#include "pxj_config.h"

namespace PXJ::detail {

/* Appends the stream form of one instance. */
void appendInstance(std::string &out, const InstanceConfig &instance);
/* Reads every instance of the stream; false with error ("line N: ...") on a fault. */
bool readInstances(const std::string &stream, std::vector<std::unique_ptr<InstanceConfig>> &instances,
                   std::string &error);
/* The whole file into text (replacing it); false with errno in err. */
bool readWholeFile(const std::string &path, std::string &text, int &err);

} // namespace PXJ::detail

#endif
