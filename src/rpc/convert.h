// Conversions from the cluster model's records to the API's stream messages, and the row equality
// on which list deltas rest. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <boost/json/fwd.hpp>
#include <google/protobuf/struct.pb.h>

#include "lib/base/error.h"
#include "src/kube/rows.h"
#include "src/kube/timeline/timeline.h"
#include "torvane/v1/torvane.pb.h"

namespace torvane::rpc {

// Field by field; `pod` only when the row has pod extras.
void rowToProto(const kube::Row& row, v1::Row* out);
// Every row of the map, in the map's order.
void rowsToProto(const kube::RowMap& rows, google::protobuf::RepeatedPtrField<v1::Row>* out);

// Whether a fresh row shows exactly what the stored one showed: id, name, namespace and created
// byte-equal; the same cells (text, tone, and bar values compared as numbers) and labels under the
// same keys; pod extras both absent or with equal container and port lists in order.
bool rowEqual(const kube::Row& a, const kube::Row& b);
bool podExtraEqual(const kube::PodExtra& a, const kube::PodExtra& b);

// The rows of `fresh` that `base` lacks or shows otherwise, in fresh's order, and the ids of base
// that fresh lacks, in base's order. Both lists are in row id order; a row found at the same address
// in both is the cluster's unchanged row and is not compared.
void DiffRows(const kube::SharedRows& base, const kube::SharedRows& fresh, std::vector<const kube::Row*>& upserts,
              std::vector<std::string>& deletes);

// All fifteen fields; Count and Impact narrowed to 32 bits.
void triageToProto(const kube::TriageItem& item, v1::TriageItem* out);
// The entry with `cluster` set to the context name.
void timelineToProto(const timeline::TimelineEntry& e, const std::string& cluster, v1::TimelineEntry* out);

// A JSON object as a Struct (every number a double); null gives an empty Struct. Fails for any
// other kind of value and for numbers that are not finite ("json: unsupported value: NaN").
base::Result<google::protobuf::Struct> toStruct(const boost::json::value& v);

}  // namespace torvane::rpc
