"""Writes a tiny embedding model in the shape of a BERT sentence encoder.

The graph has the real model's inputs (input_ids, attention_mask and,
unless --no-token-types, token_type_ids; all int64 [batch, seq]) and its
output last_hidden_state (float [batch, seq, 384]): a word-embedding table
gathered by input_ids, plus a token-type table gathered by token_type_ids,
zeroed where the attention mask is 0. Beside it goes a tokenizer.json whose
WordPiece vocabulary matches the table.

    make_tiny_model.py OUT_DIR [--no-token-types]
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HIDDEN = 384


def vocabulary():
    tokens = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    letters = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [str(d) for d in range(10)]
    tokens += letters
    tokens += ["##" + t for t in letters]
    tokens += list(".,!?;:'\"()-")
    tokens += ["the", "cat", "sat", "on", "mat", "owner", "prefers", "dark", "mode",
               "memory", "hello", "world", "##ing", "##ed"]
    assert len(set(tokens)) == len(tokens), "duplicate vocabulary entries"
    return {t: i for i, t in enumerate(tokens)}


def tokenizer_json(vocab):
    return {
        "version": "1.0",
        "truncation": {"direction": "Right", "max_length": 128, "strategy": "LongestFirst",
                       "stride": 0},
        "padding": None,
        "added_tokens": [
            {"id": vocab[t], "content": t, "single_word": False, "lstrip": False,
             "rstrip": False, "normalized": False, "special": True}
            for t in ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
        ],
        "normalizer": {"type": "BertNormalizer", "clean_text": True,
                       "handle_chinese_chars": True, "strip_accents": None,
                       "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {
                "[CLS]": {"id": "[CLS]", "ids": [vocab["[CLS]"]], "tokens": ["[CLS]"]},
                "[SEP]": {"id": "[SEP]", "ids": [vocab["[SEP]"]], "tokens": ["[SEP]"]},
            },
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def model(vocab_size, token_types):
    rng = np.random.RandomState(7)
    words = rng.standard_normal((vocab_size, HIDDEN)).astype(np.float32)
    types = (0.1 * rng.standard_normal((2, HIDDEN))).astype(np.float32)
    batch_seq = ["batch", "sequence"]
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, batch_seq),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, batch_seq)]
    nodes = [helper.make_node("Gather", ["word_embeddings", "input_ids"], ["words"], axis=0)]
    summed = "words"
    if token_types:
        inputs.append(
            helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, batch_seq))
        nodes.append(
            helper.make_node("Gather", ["type_embeddings", "token_type_ids"], ["types"], axis=0))
        nodes.append(helper.make_node("Add", ["words", "types"], ["summed"]))
        summed = "summed"
    nodes += [
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask_3d"]),
        helper.make_node("Mul", [summed, "mask_3d"], ["last_hidden_state"]),
    ]
    initializers = [numpy_helper.from_array(words, "word_embeddings"),
                    numpy_helper.from_array(np.array([-1], dtype=np.int64), "last_axis")]
    if token_types:
        initializers.append(numpy_helper.from_array(types, "type_embeddings"))
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                           ["batch", "sequence", HIDDEN])
    graph = helper.make_graph(nodes, "tiny-encoder", inputs, [output], initializers)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                          producer_name="ostrel-tests")
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def main():
    out = sys.argv[1]
    token_types = "--no-token-types" not in sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    vocab = vocabulary()
    onnx.save(model(len(vocab), token_types), os.path.join(out, "model.onnx"))
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(vocab), f, ensure_ascii=False, indent=1)
    with open(os.path.join(out, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"hidden_size": HIDDEN, "model_type": "bert"}, f)


if __name__ == "__main__":
    main()
