#include "walk.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "builders.hpp"
#include "plcore/python.hpp"
#include "records.hpp"
#include "standins.hpp"

namespace reply_reader {

using namespace plcore;

namespace {

class Walker {
public:
    Walker(Budget& budget, HashReach& reach, Library& library)
        : budget_(budget), reach_(reach), builders_(budget, reach, library, depths_),
          plain_lists_(current_load().plain_lists) {
        // A frame's records, without growing.
        nodes_.reserve(32);
        walking_.reserve(32);
        open_.reserve(32);
    }

    py::object checked(py::handle root) {
        if (!needs_walk(root.ptr())) return py::reinterpret_borrow<py::object>(root);
        visit(root.ptr());
        while (!walking_.empty()) {
            const int id = walking_.back();
            if (nodes_[id].next < nodes_[id].end) {
                PyObject* child = children_[nodes_[id].next++].obj.ptr();
                const int* found = node_of_.find(child);
                if (!found) {
                    visit(child);
                    continue;
                }
                if (*found == kPlain) continue;
                const Node& seen = nodes_[*found];
                if (seen.open) {
                    // Reached again while its inputs are being walked: a
                    // record would be made from itself.
                    if (seen.record && !seen.done) refuse(describe_record(seen.obj.ptr()) + " is built out of itself");
                    if (nodes_[id].record) refuse(describe_record(nodes_[id].obj.ptr()) + " is built from a container that is still being read");
                    nodes_[id].low = std::min(nodes_[id].low, seen.index);
                }
                continue;
            }
            walking_.pop_back();
            if (nodes_[id].low == nodes_[id].index) complete(id);
            if (!walking_.empty()) nodes_[walking_.back()].low = std::min(nodes_[walking_.back()].low, nodes_[id].low);
        }
        return result_of(root.ptr());
    }

private:
    enum class Slot : uint8_t { Item, Key, Value };
    struct Child {
        py::object obj;
        py::object key;  // a Value's key
        Py_ssize_t index;
        Slot slot;
    };
    // A node's children are children_[begin, end), listed when it is met.
    struct Node {
        py::object obj, result;
        uint32_t begin = 0, end = 0, next = 0;
        int index = 0, low = 0;
        bool open = true, done = false, record = false, busy = false;
    };
    // The children of node `id`.
    struct Children {
        const Child* first;
        const Child* last;
        const Child* begin() const { return first; }
        const Child* end() const { return last; }
    };
    Children children_of(int id) const { return {children_.data() + nodes_[id].begin, children_.data() + nodes_[id].end}; }

    static constexpr int kPlain = -1;  // the node id of a container of plain values

    // Whether the walk must visit `obj`: a record, a stand-in of ours, or a
    // container that may hold one. A class the reply names is data only as
    // a record's argument; anywhere else it is refused. Asked of every item
    // of a reply, so the common answers are inline.
    __attribute__((always_inline)) bool needs_walk(PyObject* obj) const {
        PyTypeObject* t = Py_TYPE(obj);
        if (is_plain_type(t)) return false;
        if (t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type) return true;
        if (t == leaf_type_) return false;  // a run of one kind of value: dates, numpy scalars
        return other_needs_walk(obj);
    }
    __attribute__((noinline)) bool other_needs_walk(PyObject* obj) const {
        PyTypeObject* t = Py_TYPE(obj);
        if (t == &PySet_Type || t == &PyFrozenSet_Type || t == &PySlice_Type || PyDict_Check(obj) || is_record(obj) ||
            is_standin(obj))
            return true;
        if (kind_of_type(obj) != kNotRecorded)
            refuse("a reply carries data, not " + describe(kind_of_type(obj)));
        // No value of this type holds anything the walk makes or replaces:
        // not a class or function (one of them may be ours), not a
        // container (those are above).
        if (!PyType_Check(obj) && !PyCallable_Check(obj)) leaf_type_ = t;
        return false;
    }

    bool holds_only_plain(PyObject* obj) const {
        if (PyList_CheckExact(obj)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i)
                if (needs_walk(PyList_GET_ITEM(obj, i))) return false;
            return true;
        }
        if (PyTuple_CheckExact(obj)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i)
                if (needs_walk(PyTuple_GET_ITEM(obj, i))) return false;
            return true;
        }
        if (PyDict_CheckExact(obj)) {
            PyObject *key, *val;
            Py_ssize_t pos = 0;
            while (PyDict_Next(obj, &pos, &key, &val))
                if (needs_walk(key) || needs_walk(val)) return false;
            return true;
        }
        return false;
    }

    // Containers whose result is themselves, finished in place: known as
    // themselves before they are finished.
    static bool in_place(PyObject* obj) {
        return PyList_CheckExact(obj) || PyDict_Check(obj) || Py_TYPE(obj) == &PySet_Type;
    }

    // Meets `obj` for the first time. A container of plain values only (most
    // rows of a reply) is remembered and done with at once.
    void visit(PyObject* obj) {
        const bool record = is_record(obj);
        const size_t begin = children_.size();
        collect(obj, record);
        if (children_.size() > UINT32_MAX) refuse("it holds more objects than the reader counts");
        if (!record && children_.size() == begin) {
            plain_.push_back(py::reinterpret_borrow<py::object>(obj));  // so its address is not reused
            node_of_.emplace(obj, kPlain);
            return;
        }
        // What the walk itself keeps of a node, charged as any other work.
        budget_.charge(sizeof(Node) + 16 + (children_.size() - begin) * sizeof(Child), "walking it");
        const int id = static_cast<int>(nodes_.size());
        nodes_.emplace_back();
        Node& n = nodes_.back();
        n.obj = py::reinterpret_borrow<py::object>(obj);
        n.index = n.low = id;
        n.record = record;
        n.begin = n.next = static_cast<uint32_t>(begin);
        n.end = static_cast<uint32_t>(children_.size());
        node_of_.emplace(obj, id);
        walking_.push_back(id);
        open_.push_back(id);
    }

    void add(PyObject* child, Slot slot, Py_ssize_t index = 0, PyObject* key = nullptr) {
        if (!needs_walk(child)) return;
        // A long list found plain as it was handed to a record: read already.
        if (plain_lists_ && PyList_CheckExact(child) && plain_lists_->holds_only_plain(child)) return;
        // A container of plain values that only this one holds (the memo is
        // gone) is met here alone: there is nothing to do with it.
        if (Py_REFCNT(child) == 1 && holds_only_plain(child)) return;
        children_.push_back(Child{py::reinterpret_borrow<py::object>(child), py::reinterpret_borrow<py::object>(key),
                                 index, slot});
    }

    // The objects a container or record holds, each owned for as long as
    // the walk needs it.
    void collect(PyObject* obj, bool record) {
        if (record) {
            auto* r = reinterpret_cast<Record*>(obj);
            if (changing(r->kind) != kChangesNothing) held_alone(obj);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(r->args); ++i) {
                PyObject* a = PyTuple_GET_ITEM(r->args, i);
                if (i == 0 && kind_of_type(a) != kNotRecorded) continue;  // the class a function rebuilds
                add(a, Slot::Item, i);
            }
            if (r->state) add(r->state, Slot::Item);
        } else if (PyList_CheckExact(obj)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) add(PyList_GET_ITEM(obj, i), Slot::Item, i);
        } else if (PyTuple_CheckExact(obj)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) add(PyTuple_GET_ITEM(obj, i), Slot::Item, i);
        } else if (PyDict_Check(obj)) {
            PyObject *key, *val;
            Py_ssize_t pos = 0;
            while (PyDict_Next(obj, &pos, &key, &val)) {
                add(key, Slot::Key);
                add(val, Slot::Value, 0, key);
            }
            // An ordered mapping's attributes, which BUILD may have set.
            if (!PyDict_CheckExact(obj)) {
                PyObject** attributes = _PyObject_GetDictPtr(obj);
                if (attributes && *attributes) add(*attributes, Slot::Item);
            }
        } else if (PyAnySet_CheckExact(obj)) {
            py::object items = steal(PySequence_List(obj));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
                add(PyList_GET_ITEM(items.ptr(), i), Slot::Item, i);
        }
        // A slice holds ints and None only (its stand-in checks): nothing.
    }

    // pandas changes this input of the record's as it unpickles, so plain
    // pickle's value shows the change wherever the reply holds the input
    // too. The reader's builders leave it as it is: it must be the record's
    // alone. Nothing else holds it when only the record's arguments (or
    // state) do, and only the record holds those: the memo is gone.
    void held_alone(PyObject* record) const {
        auto* r = reinterpret_cast<Record*>(record);
        const bool state = changing(r->kind) == kChangesState;
        PyObject* input = state ? r->state : PyTuple_GET_SIZE(r->args) > 1 ? PyTuple_GET_ITEM(r->args, 1) : nullptr;
        if (!input || !PyDict_Check(input)) return;  // its builder refuses what is no mapping
        if (Py_REFCNT(input) != 1 || (!state && Py_REFCNT(r->args) != 1))
            refuse(describe_record(record) + " is given a mapping the reply holds elsewhere too, which pandas changes");
    }

    // The made value of `obj`, which the walk has met: an empty handle
    // while an immutable one is still being walked.
    py::object result_of(PyObject* obj) {
        if (!needs_walk(obj)) return py::reinterpret_borrow<py::object>(obj);
        if (is_standin(obj)) {
            if (PyObject* real = real_of(obj)) return py::reinterpret_borrow<py::object>(real);
            refuse("a reply carries data, not the maker of " + describe(recorded_kind(obj)));
        }
        const int* found = node_of_.find(obj);
        if (!found || *found == kPlain) return py::reinterpret_borrow<py::object>(obj);
        const Node& n = nodes_[*found];
        if (n.done) return n.result;
        if (in_place(obj)) return n.obj;
        return py::object();
    }

    py::object settled(PyObject* obj) {
        py::object result = result_of(obj);
        if (!result) refuse("a " + std::string(Py_TYPE(obj)->tp_name) + " is built out of itself");
        return result;
    }

    // --- depth and the cost of hashing ---------------------------------------

    Depth depth_of(PyObject* obj) const { return depths_.of(obj); }

    // The depth of a container: what its children give, and a level of
    // tuples for a tuple or frozenset.
    Depth container_depth(int id, bool tuple_level) const {
        Depth deepest;
        for (const Child& c : children_of(id)) {
            const int* found = node_of_.find(c.obj.ptr());
            if (!found || *found == kPlain) continue;
            const Node& held = nodes_[*found];
            const Depth d = held.done ? depth_of(held.result.ptr()) : Depth{};  // a list still open: as deep as it gets later
            if (tuple_level) deepest.tuples = std::max(deepest.tuples, d.tuples);
            deepest.objects = std::max(deepest.objects, d.objects);
        }
        if (tuple_level) deepest.tuples += 1;
        return deepest;
    }

    void set_depth(PyObject* result, Depth depth, PyObject* obj) {
        if (depth.tuples > kDepthBound || depth.objects > kObjectDepthBound)
            refuse((is_record(obj) ? describe_record(obj) : "a " + std::string(Py_TYPE(obj)->tp_name)) +
                   " nests deeper than " +
                   std::to_string(depth.tuples > kDepthBound ? kDepthBound : kObjectDepthBound) + " levels");
        depths_.set(result, depth);
    }

    uint64_t hash_cost_of(PyObject* obj) const {
        const uint64_t* found = hash_cost_.find(obj);
        return found ? *found : builders_.hash_cost(obj);
    }

    // --- finishing ----------------------------------------------------------

    // `id` closes a strongly connected part: every node in it is finished.
    void complete(int id) {
        if (open_.back() == id) {  // most often a part of one
            open_.pop_back();
            nodes_[id].open = false;
            finish(id);
            return;
        }
        std::vector<int> part;
        int member;
        do {
            member = open_.back();
            open_.pop_back();
            nodes_[member].open = false;
            part.push_back(member);
        } while (member != id);
        // A cycle through lists, mappings and sets (a record in one was
        // refused when it was met again). Its tuples and frozensets first, each
        // after those it holds; then the containers, which hold them.
        for (int m : part) {
            if (in_place(nodes_[m].obj.ptr())) continue;
            std::vector<int> stack{m};
            while (!stack.empty()) {
                Node& n = nodes_[stack.back()];
                if (n.done) {
                    stack.pop_back();
                    continue;
                }
                // The walk is over its children (next == end): read them
                // again from the first, each once.
                if (!n.busy) n.next = n.begin;
                n.busy = true;
                bool ready = true;
                for (; n.next < n.end; ++n.next) {
                    const int* found = node_of_.find(children_[n.next].obj.ptr());
                    if (!found || *found == kPlain) continue;
                    const int held_id = *found;
                    Node& held = nodes_[held_id];
                    if (held.done || in_place(held.obj.ptr())) continue;
                    if (held.busy) refuse("a " + std::string(Py_TYPE(held.obj.ptr())->tp_name) + " is built out of itself");
                    stack.push_back(held_id);  // back here once it is done
                    ready = false;
                    break;
                }
                if (!ready) continue;
                const int ready_id = stack.back();
                stack.pop_back();
                nodes_[ready_id].busy = false;
                finish(ready_id);
            }
        }
        for (int m : part)
            if (!nodes_[m].done) finish(m);
    }

    void finish(int id) {
        py::object obj = nodes_[id].obj;
        py::object result;
        if (nodes_[id].record) {
            result = made(id);
        } else if (PyList_CheckExact(obj.ptr())) {
            finish_list(id);
            result = obj;
            set_depth(obj.ptr(), container_depth(id, false), obj.ptr());
        } else if (PyDict_Check(obj.ptr())) {
            finish_dict(id);
            result = obj;
            set_depth(obj.ptr(), container_depth(id, false), obj.ptr());
        } else if (PyTuple_CheckExact(obj.ptr())) {
            result = finish_tuple(id);
        } else {
            result = finish_set(id);
        }
        Node& n = nodes_[id];
        n.result = result;
        n.done = true;
    }

    void finish_list(int id) {
        PyObject* list = nodes_[id].obj.ptr();
        for (const Child& c : children_of(id)) {
            py::object result = settled(c.obj.ptr());
            if (result.ptr() == c.obj.ptr()) continue;
            if (c.index >= PyList_GET_SIZE(list) || PyList_GET_ITEM(list, c.index) != c.obj.ptr())
                refuse("a list changed while it was read");
            PyList_SET_ITEM(list, c.index, result.release().ptr());
            Py_DECREF(c.obj.ptr());  // still owned by the walk
        }
    }

    void finish_dict(int id) {
        PyObject* dict = nodes_[id].obj.ptr();
        bool keys_changed = false;
        for (const Child& c : children_of(id))
            if (c.slot == Slot::Key) keys_changed |= settled(c.obj.ptr()).ptr() != c.obj.ptr();
        if (!keys_changed) {
            for (const Child& c : children_of(id)) {
                if (c.slot != Slot::Value) continue;
                py::object result = settled(c.obj.ptr());
                if (result.ptr() == c.obj.ptr()) continue;
                PyObject* current = PyDict_GetItemWithError(dict, c.key.ptr());
                if (current != c.obj.ptr()) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    refuse("a mapping changed while it was read");
                }
                // The type's own item assignment: BUILD can set attributes, not slots.
                const int done = PyDict_CheckExact(dict) ? PyDict_SetItem(dict, c.key.ptr(), result.ptr())
                                                         : PyObject_SetItem(dict, c.key.ptr(), result.ptr());
                if (done < 0) throw py::error_already_set();
            }
            return;
        }
        // Keys that change (a Timestamp record as a key) need the mapping
        // filled anew, through its type's own methods. Plain pickle hashed
        // the made keys as it went; keys that become equal only now would
        // keep another value than it did, so they are refused.
        std::vector<std::pair<py::object, py::object>> items;
        PyObject *key, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict, &pos, &key, &val))
            items.emplace_back(settled(key), settled(val));
        charge_hashing(items);
        if (PyDict_CheckExact(dict)) {
            PyDict_Clear(dict);
        } else {
            PyObject* clear = _PyType_Lookup(Py_TYPE(dict), N->clear);
            if (!clear) refuse("a mapping cannot be emptied");
            call(py::reinterpret_borrow<py::object>(clear), {dict});
        }
        for (auto& item : items) {
            const int done = PyDict_CheckExact(dict) ? PyDict_SetItem(dict, item.first.ptr(), item.second.ptr())
                                                     : PyObject_SetItem(dict, item.first.ptr(), item.second.ptr());
            if (done < 0) throw py::error_already_set();
        }
        if (length_of(dict) != static_cast<Py_ssize_t>(items.size())) refuse("two keys of a mapping are equal once made");
    }

    // What hashing made keys or members costs, as the mapping or set is
    // filled anew.
    template <class Items>
    void charge_hashing(const Items& items) {
        for (const auto& item : items) {
            budget_.charge(reach_.of(key_of(item)), "hashing its keys");
            budget_.charge(hash_cost_of(key_of(item)), "hashing its keys");
        }
    }
    static PyObject* key_of(const std::pair<py::object, py::object>& item) { return item.first.ptr(); }
    static PyObject* key_of(const py::object& item) { return item.ptr(); }

    py::object finish_tuple(int id) {
        PyObject* tuple = nodes_[id].obj.ptr();
        py::object fresh;
        uint64_t cost = 0;
        for (const Child& c : children_of(id)) {
            py::object result = settled(c.obj.ptr());
            cost += hash_cost_of(result.ptr());
            if (result.ptr() == c.obj.ptr()) continue;
            if (!fresh) {
                fresh = steal(PyTuple_New(PyTuple_GET_SIZE(tuple)));
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
                    Py_INCREF(PyTuple_GET_ITEM(tuple, i));
                    PyTuple_SET_ITEM(fresh.ptr(), i, PyTuple_GET_ITEM(tuple, i));
                }
            }
            PyObject* old = PyTuple_GET_ITEM(fresh.ptr(), c.index);
            PyTuple_SET_ITEM(fresh.ptr(), c.index, result.release().ptr());
            Py_DECREF(old);
        }
        py::object result = fresh ? fresh : nodes_[id].obj;
        set_depth(result.ptr(), container_depth(id, true), tuple);
        if (cost) hash_cost_[result.ptr()] = cost;
        return result;
    }

    py::object finish_set(int id) {
        PyObject* set = nodes_[id].obj.ptr();
        bool changed = false;
        for (const Child& c : children_of(id)) changed |= settled(c.obj.ptr()).ptr() != c.obj.ptr();
        const Depth depth = container_depth(id, PyFrozenSet_CheckExact(set));
        set_depth(set, depth, set);
        if (!changed) return nodes_[id].obj;
        std::vector<py::object> items;
        py::object listed = steal(PySequence_List(set));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.ptr()); ++i) items.push_back(settled(PyList_GET_ITEM(listed.ptr(), i)));
        charge_hashing(items);
        py::object result;
        if (PyFrozenSet_CheckExact(set)) {
            result = steal(PyFrozenSet_New(nullptr));
        } else {
            if (PySet_Clear(set) < 0) throw py::error_already_set();
            result = nodes_[id].obj;
        }
        for (const py::object& item : items)
            if (PySet_Add(result.ptr(), item.ptr()) < 0) throw py::error_already_set();
        if (PySet_GET_SIZE(result.ptr()) != static_cast<Py_ssize_t>(items.size()))
            refuse("two members of a set are equal once made");
        set_depth(result.ptr(), depth, set);
        return result;
    }

    // --- records ------------------------------------------------------------

    py::object made(int id) {
        PyObject* obj = nodes_[id].obj.ptr();
        auto* r = reinterpret_cast<Record*>(obj);
        if (r->kwargs) refuse(describe_record(obj) + " is called with other arguments than it takes");
        if (r->newobj && making(r->kind) != kMadeNew) refuse(describe_record(obj) + " is made without its call");
        Inputs in{r->kind, obj, {}, py::object()};
        in.args.reserve(static_cast<size_t>(PyTuple_GET_SIZE(r->args)));
        int deepest = 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(r->args); ++i) {
            PyObject* a = PyTuple_GET_ITEM(r->args, i);
            if (i == 0 && kind_of_type(a) != kNotRecorded) {  // the class a function rebuilds
                in.args.push_back(py::reinterpret_borrow<py::object>(a));
                continue;
            }
            in.args.push_back(settled(a));
            deepest = std::max(deepest, depth_of(in.args.back().ptr()).objects);
        }
        if (r->state) {
            in.state = settled(r->state);
            deepest = std::max(deepest, depth_of(in.state.ptr()).objects);
        }
        // Whatever its kind, a made object is a level above what it holds.
        in.depth = Depth{0, deepest + 1};
        py::object result;
        try {
            if (r->made) {  // made as the pickle handed it over
                builders_.adopt(r->made, r->kind);
                result = py::reinterpret_borrow<py::object>(r->made);
            } else {
                result = builders_.make(in);
            }
        } catch (py::error_already_set& e) {
            // Our own refusals pass; numpy's and pandas' errors become one.
            if (e.matches(unpickling_error().ptr()) || !e.matches(PyExc_Exception)) throw;
            refuse_because(describe_record(obj), e);
        }
        set_depth(result.ptr(), in.depth, obj);
        return result;
    }

    Budget& budget_;
    HashReach& reach_;
    Depths depths_;  // before the builders, which read it
    Builders builders_;
    std::vector<Node> nodes_;
    PointerMap<int> node_of_;                        // every object the walk met
    std::vector<int> walking_;                       // the work stack
    std::vector<int> open_;                          // nodes whose strongly connected part is not complete
    PointerMap<uint64_t> hash_cost_;
    std::vector<Child> children_;                    // every node's children, node after node
    std::vector<py::object> plain_;                  // containers of plain values only: met, nothing to do
    const PlainLists* plain_lists_;                  // the load's long lists read as they were handed over
    mutable PyTypeObject* leaf_type_ = nullptr;      // the last type found to hold nothing the walk makes
};

}  // namespace

py::object checked(py::handle root, Budget& budget, HashReach& reach, Library& library) {
    return Walker(budget, reach, library).checked(root);
}

}  // namespace reply_reader
