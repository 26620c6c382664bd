// The shared shape of activities and served requests: an outgoing and an incoming body.
#ifndef PLATFORM_YHT_YHT_INTERNAL_H
#define PLATFORM_YHT_YHT_INTERNAL_H

#include "yht.h"

#include <string>

struct YHT1_Entity {
    virtual ~YHT1_Entity() = default;
    std::string outgoing;          // the request body (client) or the reply body (server)
    size_t announced = 0;          // the length given to YHT1_CreateEntity
    bool created = false;
    std::string incoming;          // the answer body (client) or the request body (server)
    std::string incomingType;
    size_t readOffset = 0;
};

#endif
