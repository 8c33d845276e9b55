// Instance record of TwoTowerModel, the two-tower model state: twenty float32 arrays
// (user tower, its velocities, item tower, its velocities) and the three widths.
// The training and forward modules are built from this one definition and check the
// class's instance size against it at import.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include <iterator>

#include "array_view.h"

#define TWO_TOWER_TYPES_MODULE_NAME "halvendrix.models.plinthwise.Dumbrellis._kern_types"

struct TwoTowerModelObject {
    PyObject_HEAD
    ArrayView user_embeddings;            // users x embedding_dim
    ArrayView user_w1;                    // embedding_dim x hidden_dim
    ArrayView user_b1;                    // hidden_dim
    ArrayView user_w2;                    // hidden_dim x output_dim
    ArrayView user_b2;                    // output_dim
    ArrayView user_embeddings_velocity;
    ArrayView user_w1_velocity;
    ArrayView user_b1_velocity;
    ArrayView user_w2_velocity;
    ArrayView user_b2_velocity;
    ArrayView item_embeddings;            // items x embedding_dim
    ArrayView item_w1;
    ArrayView item_b1;
    ArrayView item_w2;
    ArrayView item_b2;
    ArrayView item_embeddings_velocity;
    ArrayView item_w1_velocity;
    ArrayView item_b1_velocity;
    ArrayView item_w2_velocity;
    ArrayView item_b2_velocity;
    int32_t embedding_dim;
    int32_t hidden_dim;
    int32_t output_dim;
};

// ---- the twenty arrays as a table ------------------------------------------------

// What fixes an array's shape: (rows, E), (E, H), (H,), (H, O) or (O,), with E, H, O
// the three widths and rows those of the tower's embedding table.
enum class TowerShape { Embeddings, W1, B1, W2, B2 };

struct TowerArrayField {
    const char* name;
    ArrayView TwoTowerModelObject::*member;
    std::size_t offset;   // the same member as a byte offset, for the attribute table
    TowerShape shape;
    int ndim;
    bool user_tower;
};

#define TWO_TOWER_ARRAY(tower_, name_, shape_, ndim_) \
    TowerArrayField{#name_, &TwoTowerModelObject::name_, offsetof(TwoTowerModelObject, name_), TowerShape::shape_, \
                    ndim_, tower_}

// Record order. Each velocity has the shape of its parameter.
inline constexpr TowerArrayField kTowerArrayFields[] = {
    TWO_TOWER_ARRAY(true, user_embeddings, Embeddings, 2),
    TWO_TOWER_ARRAY(true, user_w1, W1, 2),
    TWO_TOWER_ARRAY(true, user_b1, B1, 1),
    TWO_TOWER_ARRAY(true, user_w2, W2, 2),
    TWO_TOWER_ARRAY(true, user_b2, B2, 1),
    TWO_TOWER_ARRAY(true, user_embeddings_velocity, Embeddings, 2),
    TWO_TOWER_ARRAY(true, user_w1_velocity, W1, 2),
    TWO_TOWER_ARRAY(true, user_b1_velocity, B1, 1),
    TWO_TOWER_ARRAY(true, user_w2_velocity, W2, 2),
    TWO_TOWER_ARRAY(true, user_b2_velocity, B2, 1),
    TWO_TOWER_ARRAY(false, item_embeddings, Embeddings, 2),
    TWO_TOWER_ARRAY(false, item_w1, W1, 2),
    TWO_TOWER_ARRAY(false, item_b1, B1, 1),
    TWO_TOWER_ARRAY(false, item_w2, W2, 2),
    TWO_TOWER_ARRAY(false, item_b2, B2, 1),
    TWO_TOWER_ARRAY(false, item_embeddings_velocity, Embeddings, 2),
    TWO_TOWER_ARRAY(false, item_w1_velocity, W1, 2),
    TWO_TOWER_ARRAY(false, item_b1_velocity, B1, 1),
    TWO_TOWER_ARRAY(false, item_w2_velocity, W2, 2),
    TWO_TOWER_ARRAY(false, item_b2_velocity, B2, 1),
};
#undef TWO_TOWER_ARRAY
inline constexpr int kTowerArrays = static_cast<int>(std::size(kTowerArrayFields));

struct ExpectedShape {
    std::ptrdiff_t dims[2];   // dims[1] is -1 for a 1-D array
    const char* text;         // "(hidden_dim, output_dim)"
};

// The shape an array must have given the widths and its tower's embedding rows.
inline ExpectedShape expected_tower_shape(TowerShape shape, std::ptrdiff_t rows, int32_t E, int32_t H, int32_t O) {
    switch (shape) {
        case TowerShape::Embeddings: return {{rows, E}, "(rows, embedding_dim)"};
        case TowerShape::W1: return {{E, H}, "(embedding_dim, hidden_dim)"};
        case TowerShape::B1: return {{H, -1}, "(hidden_dim,)"};
        case TowerShape::W2: return {{H, O}, "(hidden_dim, output_dim)"};
        case TowerShape::B2: break;
    }
    return {{O, -1}, "(output_dim,)"};
}

inline bool has_expected_shape(const ArrayView& v, const ExpectedShape& want) {
    return v.shape[0] == want.dims[0] && (want.dims[1] < 0 || v.shape[1] == want.dims[1]);
}
