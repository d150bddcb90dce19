import QtQuick 2.7
import QtQml.Models 2.3

// A delegate model that shows the items of `model` for which `filterAccepts`
// holds, in the source order.
DelegateModel {
    id: filterModel
    property var filterAccepts: function(item) { return true }

    groups: [
        DelegateModelGroup {
            id: shown
            name: "shown"
        }
    ]
    filterOnGroup: "shown"

    function refilter() {
        for (var i = 0; i < items.count; ++i) {
            var entry = items.get(i)
            entry.inShown = filterAccepts(entry.model)
        }
    }

    items.onChanged: refilter()
}
