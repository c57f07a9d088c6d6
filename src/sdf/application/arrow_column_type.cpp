/*
 * Maps column definitions to Arrow types and exports a list of them as an Arrow C schema.
 * ArrowTypeOf chooses a kind, with precision and scale for decimals. Format, Metadata, ValueWidth
 * and IsVariable derive the format string, the extension metadata, the fixed byte width and
 * whether values are variable-length from that kind. ExportSchema builds a "+s" struct root with
 * one nullable child per column. FillSchema keeps each node's strings and children in a
 * SchemaHolder reached through private_data, and ReleaseSchema frees it.
 */
#include "sdf/application/arrow_column_type.hpp"

#include <memory>

#include "sdf/domain/stored_text.hpp"

namespace sdf::application {

using domain::ColumnType;

namespace {

// Decimal128 holds at most 38 digits; a Numeric column with a precision outside 1..38, or a scale
// above its precision, is exported as a string instead.
constexpr std::uint8_t kMaxDecimal128Precision = 38;

// Metadata: int32 pair count, then per pair int32 length + key bytes and
// int32 length + value bytes, all native-endian.
void AppendInt32(std::string& out, std::int32_t value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Example: one pair with key "k" and an empty value encodes to 13 bytes: count 1, length 1, 'k',
// length 0.
std::string EncodeMetadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    AppendInt32(out, static_cast<std::int32_t>(pairs.size()));
    for (const auto& [key, value] : pairs) {
        AppendInt32(out, static_cast<std::int32_t>(key.size()));
        out += key;
        AppendInt32(out, static_cast<std::int32_t>(value.size()));
        out += value;
    }
    return out;
}

// Owns the strings and children a schema node points to.
struct SchemaHolder {
    std::string format;
    std::string name;
    std::string metadata;
    std::vector<std::unique_ptr<ArrowSchema>> children;
    // The ArrowSchema children field needs a contiguous array of raw pointers, so this vector
    // mirrors `children`.
    std::vector<ArrowSchema*> childPointers;
};

void ReleaseSchema(ArrowSchema* schema) {
    // A null or already released schema returns at once, so a second call does nothing.
    if (schema == nullptr || schema->release == nullptr) return;
    auto* holder = static_cast<SchemaHolder*>(schema->private_data);
    // Children are released before the holder is deleted, because the holder owns their structs.
    for (auto& child : holder->children) {
        if (child->release != nullptr) child->release(child.get());
    }
    delete holder;
    // A null release marks the struct as released, as the ABI requires.
    schema->release = nullptr;
}

void FillSchema(ArrowSchema* out, std::string format, std::string name, std::string metadata,
                std::int64_t flags, std::vector<std::unique_ptr<ArrowSchema>> children) {
    // The holder lives on the heap, so the c_str pointers taken below stay valid after ownership
    // passes to private_data.
    auto holder = std::make_unique<SchemaHolder>();
    holder->format = std::move(format);
    holder->name = std::move(name);
    holder->metadata = std::move(metadata);
    holder->children = std::move(children);
    for (auto& child : holder->children) holder->childPointers.push_back(child.get());
    out->format = holder->format.c_str();
    out->name = holder->name.c_str();
    // Empty metadata is exported as null, which the ABI reads as no metadata.
    out->metadata = holder->metadata.empty() ? nullptr : holder->metadata.data();
    out->flags = flags;
    out->n_children = static_cast<std::int64_t>(holder->children.size());
    out->children = holder->childPointers.empty() ? nullptr : holder->childPointers.data();
    out->dictionary = nullptr;
    out->release = &ReleaseSchema;
    // private_data takes ownership of the holder; only ReleaseSchema deletes it.
    out->private_data = holder.release();
}

}  // namespace

ArrowColumnType ArrowTypeOf(const domain::ColumnDef& column) {
    switch (column.Type()) {
        case ColumnType::TinyInt: return {ArrowKind::UInt8};
        case ColumnType::SmallInt: return {ArrowKind::Int16};
        case ColumnType::Int: return {ArrowKind::Int32};
        case ColumnType::BigInt: return {ArrowKind::Int64};
        case ColumnType::Bit: return {ArrowKind::Bool};
        case ColumnType::Real: return {ArrowKind::Float32};
        case ColumnType::Float:
            // A Float column declared 4 bytes wide maps to float32; every other size maps to
            // float64.
            return {column.DeclaredSize() == 4 ? ArrowKind::Float32 : ArrowKind::Float64};
        // Money becomes a decimal with 19 digits, 4 of them after the point.
        case ColumnType::Money: return {ArrowKind::Decimal128, 19, 4};
        case ColumnType::Numeric:
            if (column.Precision() < 1 || column.Precision() > kMaxDecimal128Precision ||
                column.Scale() > column.Precision()) {
                return {ArrowKind::String};
            }
            // Example: Numeric(10,2) becomes Decimal128 with precision 10 and scale 2, and its
            // format is "d:10,2".
            return {ArrowKind::Decimal128, column.Precision(), column.Scale()};
        case ColumnType::DateTime: return {ArrowKind::TimestampMs};
        case ColumnType::UniqueIdentifier: return {ArrowKind::Uuid};
        case ColumnType::NChar:
        case ColumnType::NVarChar: return {ArrowKind::String};
        case ColumnType::NText: return {ArrowKind::LargeString};
        case ColumnType::Image: return {ArrowKind::LargeBinary};
        // Any column type not listed above is exported as variable-length binary.
        default: return {ArrowKind::Binary};
    }
}

std::string ArrowColumnType::Format() const {
    switch (kind) {
        case ArrowKind::Bool: return "b";
        case ArrowKind::UInt8: return "C";
        case ArrowKind::Int16: return "s";
        case ArrowKind::Int32: return "i";
        case ArrowKind::Int64: return "l";
        case ArrowKind::Float32: return "f";
        case ArrowKind::Float64: return "g";
        case ArrowKind::Decimal128: return "d:" + std::to_string(precision) + "," + std::to_string(scale);
        case ArrowKind::TimestampMs: return "tsm:";
        case ArrowKind::Uuid: return "w:16";
        case ArrowKind::String: return "u";
        case ArrowKind::LargeString: return "U";
        case ArrowKind::Binary: return "z";
        case ArrowKind::LargeBinary: return "Z";
    }
    // A kind value outside the listed cases gets the binary format.
    return "z";
}

std::string ArrowColumnType::Metadata() const {
    // Only Uuid carries metadata: the Arrow uuid extension name on top of a 16-byte fixed-size
    // binary.
    if (kind != ArrowKind::Uuid) return std::string();
    return EncodeMetadata({{"ARROW:extension:name", "arrow.uuid"}, {"ARROW:extension:metadata", ""}});
}

// Bool and the variable-length kinds return 0; bool values are bit-packed, so they have no byte
// width here.
std::size_t ArrowColumnType::ValueWidth() const {
    switch (kind) {
        case ArrowKind::UInt8: return 1;
        case ArrowKind::Int16: return 2;
        case ArrowKind::Int32:
        case ArrowKind::Float32: return 4;
        case ArrowKind::Int64:
        case ArrowKind::Float64:
        case ArrowKind::TimestampMs: return 8;
        case ArrowKind::Decimal128:
        case ArrowKind::Uuid: return 16;
        default: return 0;
    }
}

bool ArrowColumnType::IsVariable() const {
    return kind == ArrowKind::String || kind == ArrowKind::LargeString || kind == ArrowKind::Binary ||
           kind == ArrowKind::LargeBinary;
}

// `names` must hold at least as many entries as `types`, since it is indexed by the positions in
// `types`.
void ExportSchema(const std::vector<std::string>& names, const std::vector<ArrowColumnType>& types,
                  ArrowSchema* out) {
    std::vector<std::unique_ptr<ArrowSchema>> children;
    children.reserve(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        auto child = std::make_unique<ArrowSchema>();
        // Arrow names are UTF-8; a column name keeps a lone surrogate as its own three bytes.
        FillSchema(child.get(), types[i].Format(), domain::ReplaceLoneSurrogates(names[i]), types[i].Metadata(),
                   ARROW_FLAG_NULLABLE, {});
        children.push_back(std::move(child));
    }
    // The root struct has an empty name and owns every child, so releasing the root releases the
    // whole schema.
    FillSchema(out, "+s", "", "", 0, std::move(children));
}

}  // namespace sdf::application
