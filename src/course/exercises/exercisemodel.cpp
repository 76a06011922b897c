/*
 * Ends an exercise action, emitting changed() before it tests success and emits completion().
 */
#include "course/exercises/exercisemodel.h"

namespace tessary {

void ExerciseModel::finish(bool mayComplete)
{
    Q_EMIT changed();
    if (mayComplete && succeeded())
        Q_EMIT completion();
}

} // namespace tessary
