/*
 * Records, for each slot, how often it ran and the argument of its last call, in two hashes keyed
 * by the slot's function name.
 */
#include "FormTestWindow.h"

#include <numeric>

FormTestWindow::FormTestWindow(const QString &presetObjectName)
{
    if (!presetObjectName.isEmpty())
        setObjectName(presetObjectName);
    ui.setupUi(this);
}

int FormTestWindow::totalCalls() const
{
    return std::accumulate(m_calls.cbegin(), m_calls.cend(), 0);
}

void FormTestWindow::resetCalls()
{
    m_calls.clear();
    m_lastArgument.clear();
}

void FormTestWindow::record(const char *slot, const QVariant &argument)
{
    // On a slot's first call, operator[] inserts a zero count, so the count becomes 1.
    ++m_calls[slot];
    m_lastArgument[slot] = argument;
}
