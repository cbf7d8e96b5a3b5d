// Python module `vorndal`: training of the anomaly model from a folder tree of tag images.
#include "common/module_frame.h"
#include "feature_extractor_binding.h"
#include "vorndal_parts.h"

namespace py = pybind11;

namespace {

// The libraries the module binds at load, as (name in the module, module, attribute or empty), in
// load order. Several are not used by the module itself but belong to its namespace.
struct Import {
    const char *as, *module, *attr;
};
constexpr Import kImports[] = {
    {"random", "random", nullptr},
    {"os", "os", nullptr},
    {"sample", "random", "sample"},
    {"np", "numpy", nullptr},
    {"pickle", "pickle", nullptr},
    {"time", "time", nullptr},
    {"sys", "sys", nullptr},
    {"copy", "copy", nullptr},
    {"warnings", "warnings", nullptr},
    {"matplotlib", "matplotlib", nullptr},
    {"plt", "matplotlib.pyplot", nullptr},
    {"Image", "PIL.Image", nullptr},
    {"tqdm", "tqdm", "tqdm"},
    {"trange", "tqdm", "trange"},
    {"OrderedDict", "collections", "OrderedDict"},
    {"roc_auc_score", "sklearn.metrics", "roc_auc_score"},
    {"roc_curve", "sklearn.metrics", "roc_curve"},
    {"f1_score", "sklearn.metrics", "f1_score"},
    {"accuracy_score", "sklearn.metrics", "accuracy_score"},
    {"recall_score", "sklearn.metrics", "recall_score"},
    {"precision_score", "sklearn.metrics", "precision_score"},
    {"confusion_matrix", "sklearn.metrics", "confusion_matrix"},
    {"precision_recall_curve", "sklearn.metrics", "precision_recall_curve"},
    {"gaussian_filter", "scipy.ndimage", "gaussian_filter"},
    {"morphology", "skimage.morphology", nullptr},
    {"mark_boundaries", "skimage.segmentation", "mark_boundaries"},
    {"cv2", "cv2", nullptr},
    {"torch", "torch", nullptr},
    {"nn", "torch.nn", nullptr},
    {"F", "torch.nn.functional", nullptr},
    {"DataLoader", "torch.utils.data", "DataLoader"},
    {"Dataset", "torch.utils.data", "Dataset"},
    {"T", "torchvision.transforms", nullptr},
};

// The public names, in the order a reader of the module meets them.
constexpr const char *kPublicNames[] = {"EfficientNetModified", "MVTecDataset", "create_seed",
                                        "embedding_concat",     "show_feat_list", "denormalize",
                                        "calc_covinv",          "train"};

}  // namespace

MORVANE_MODULE(vorndal, m) {
    for (const Import &imp : kImports) {
        const py::module_ module = py::module_::import(imp.module);
        m.attr(imp.as) = imp.attr ? module.attr(imp.attr) : py::object(module);
    }
    morvane::bindings::bind_feature_extractor(m);
    morvane::bindings::bind_training_dataset(m);
    morvane::bindings::bind_training_diagnostics(m);
    morvane::bindings::bind_training_run(m);
    // Re-enter the public names so that the module's namespace lists them in their order.
    for (const char *name : kPublicNames) {
        if (!py::hasattr(m, name)) continue;  // a binder that left a name out fails its own tests
        const py::object value = m.attr(name);
        py::delattr(m, name);
        m.attr(name) = value;
    }
}
