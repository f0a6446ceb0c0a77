#pragma once

#include <vector>

#include "models/models.h"
#include "sdk/core/error.h"

// The merge of the driver configuration: one complete device per station.
namespace service {

// Flattens the models into their devices: a device without a driver name
// takes its model's settings whole, tags are merged by id, a device without
// commands takes its model's, and every device carries its model's id.
// Fails with "模型数组长度为0" when there is no model.
sdk::Result<std::vector<models::Device>> devicesFromModels(const std::vector<models::Model>& src);

// Merges tags by id: each id once, the device's tag winning whole over the
// model's, and within one list the later tag with an id winning. The order
// is fixed: the device's ids in order of first appearance, then the ids
// only the model has, in the model's order.
std::vector<models::Tag> tagsCompletion(const std::vector<models::Tag>& modelTag,
                                        const std::vector<models::Tag>& deviceTag);

}  // namespace service
