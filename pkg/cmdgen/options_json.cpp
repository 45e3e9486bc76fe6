/*
 * Lists the JSON key of each Options field, so that the JSON code can fill an Options from the
 * desktop's message.
 */
#include "internal/base/json.h"
#include "pkg/cmdgen/generate.h"

namespace korvane::cmdgen {

// The pointer has no name and is never read; its type alone selects this overload. The tables are
// static because the caller gets a reference.
const base::JsonRecord<Options>& jsonRecord(const Options*) {
    static constexpr base::JsonField<Options> fields[] = {
        base::jsonField<&Options::EnabledMessages>("enabledMessages"),
        base::jsonField<&Options::SurveyIn>("surveyIn"),
        base::jsonField<&Options::ElevationMask>("elevationMask"),
        base::jsonField<&Options::ElevationMaskDeg>("elevationMaskDeg"),
        base::jsonField<&Options::OutputRate>("outputRate"),
        base::jsonField<&Options::OutputRateHz>("outputRateHz"),
        base::jsonField<&Options::ConfigSave>("configSave"),
    };
    static constexpr base::JsonRecord<Options> record{"Options", fields};
    return record;
}

}  // namespace korvane::cmdgen
