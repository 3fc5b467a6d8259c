// The controller's thirteen memory areas: the one table every subsystem consults.
// It needs QString only, so the tools link it on their own.
#ifndef LN_AREA_MAP_H
#define LN_AREA_MAP_H

#include <QString>

enum AreaKind { BitArea, WordArea };

// In the order the per-area read plan emits its blocks.
enum AreaId {
    AREA_X, AREA_Y, AREA_M, AREA_SM, AREA_S, AREA_T, AREA_C,
    AREA_V, AREA_AI, AREA_AQ, AREA_TCV, AREA_CCV, AREA_SV,
    AREA_COUNT
};

struct AreaInfo
{
    AreaId id;
    const char *name;
    AreaKind kind;
    int wireBase;      // first coil or holding register of the area on the line
    bool writable;     // has a write function on the line (X and AI have none)
    int capacity;      // bits or registers the mirror holds
    int stationGroup;  // index of the area in the per-station group key
    // The editor accepts a narrower range than the mirror holds in some areas.
    int editorLargest;               // largest address the editor accepts
    const char *editorMessage[2];    // its range message, Chinese and English (UTF-8, untranslated)
};

// The entry whose name equals `name` exactly (case-sensitive, no trimming), or null.
const AreaInfo *FindArea(const QString &name);
const AreaInfo &AreaById(AreaId id);

inline bool IsBitArea(const AreaInfo *area) { return area && area->kind == BitArea; }
inline bool IsWordArea(const AreaInfo *area) { return area && area->kind == WordArea; }

#endif
