"""Indirect bias on the bundled loan data: which attributes stand in for "gender", how its groups
map onto them, and how the records of a group spread over those values at monitoring time."""
import json

from datasets import synth
from service.runtime.indirect_bias.utils.association_finder import AssociationFinder
from service.runtime.indirect_bias.utils.group_mapper import GroupMapper
from service.runtime.indirect_bias.utils.proxy_bias_helper import ProxyBiasHelper

PROTECTED = synth.PROTECTED
LABEL = synth.LABEL
# The protected attribute, the attributes that may stand in for it, two neutral ones and the label.
COLUMNS = [PROTECTED, "occupation", "height_cm", "region", "housing", LABEL]


def show(title, value):
    """Compact JSON, one line per item of a list or mapping."""
    print(f"--- {title}")
    if isinstance(value, list):
        for item in value:
            print("  " + json.dumps(item))
    elif isinstance(value, dict):
        for key, item in value.items():
            print(f"  {json.dumps(key)}: {json.dumps(item)}")
    else:
        print("  " + json.dumps(value))


def main():
    training = synth.training_frame()[COLUMNS]
    payload = synth.payload_frame()

    fairness_config = {"parameters": {"features": [
        {"feature": PROTECTED, "majority": ["male"], "minority": ["female"]},
        {"feature": "age", "majority": [[26, 75]], "minority": [[18, 25]]},
    ]}}
    subscription = {"entity": {"asset_properties": {"output_data_schema": {"fields": [
        {"name": PROTECTED, "metadata": {"modeling_role": "meta-field"}},
        {"name": "age", "metadata": {"modeling_role": "feature"}},
    ]}}}}

    must_run = ProxyBiasHelper.process_indirect_bias(fairness_config, subscription)
    show("analysis needed", must_run)
    entry = ProxyBiasHelper.get_feature_details(PROTECTED, fairness_config["parameters"]["features"])

    correlated = AssociationFinder.find_co_related_attributes(training, PROTECTED, LABEL)
    show(f"attributes correlated with {PROTECTED}", correlated)
    entry["correlated_attributes"] = correlated

    names = AssociationFinder.get_co_related_attributes_list(correlated)
    majority, minority = GroupMapper.get_indirect_majority_minority_for_categorical_attr(
        training, PROTECTED, names, entry["majority"], entry["minority"])
    entry["correlated_majority"], entry["correlated_minority"] = majority, minority
    show("majority groups mapped", majority)
    show("minority groups mapped", minority)

    show("correlation information complete",
         ProxyBiasHelper.does_correlation_information_exist(entry))
    show("analysis still needed", ProxyBiasHelper.process_indirect_bias(fairness_config, subscription))
    show("protected attributes recorded", fairness_config["parameters"]["protected_attributes"])
    show(f"keys of the {PROTECTED} entry", list(entry))

    inputs = {"class_label": LABEL, "favourable_class": ["repaid"], "unfavourable_class": ["defaulted"]}
    distribution = ProxyBiasHelper.compute_correlated_attr_distribution(
        payload, fairness_config, inputs, PROTECTED, "female", is_majority=False)
    show("distribution of the minority group 'female' in the payload", distribution)


if __name__ == "__main__":
    main()
