// The one way the layers below the model session ask a language model.
// The model session implements it; tests put a scripted fake in its place.
#pragma once

#include <string>

namespace kelvane::contracts {

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  // Blocks until the answer is in and returns its text. `task_type` is a
  // model-routing task type ("general", "code", "research", ...). With
  // `remember` off the exchange is kept out of conversation memory.
  // Throws Error when no model can answer.
  virtual std::string ask(const std::string& prompt, const std::string& task_type = "general", int max_tokens = 2048,
                          double temperature = 0.7, bool remember = true) = 0;

  // An answer with the name of the model that gave it.
  struct NamedAnswer {
    std::string text;
    std::string model;  // "provider/model_id"; empty when the implementation cannot tell
  };
  // The same ask, naming the model. The default asks through ask and names none.
  virtual NamedAnswer ask_named(const std::string& prompt, const std::string& task_type = "general",
                                int max_tokens = 2048, double temperature = 0.7, bool remember = true) {
    return {ask(prompt, task_type, max_tokens, temperature, remember), ""};
  }
};

}  // namespace kelvane::contracts
