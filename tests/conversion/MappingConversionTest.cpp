// Stage-to-stage mappings and the decision variables and constraints of multiple shooting.
#include <gtest/gtest.h>

#include "ConversionTestSupport.hpp"
#include "conversion/InputExceptions.hpp"

using namespace ctest;

namespace
{
using Stage = FactoryInput::IntegratorMetaDataInput;
using IndexMap = std::map<unsigned, unsigned>;

// Sets the model alone and leaves controls, initials and the other fields at their defaults; tests
// add what they need to the returned copy.
Stage stageOver(std::shared_ptr<GenericEso> eso)
{
  Stage s;
  s.esoPtr = std::move(eso);
  return s;
}

// n differential states s0 .. s(n-1) with one equation each, and one parameter p.
std::shared_ptr<NamedEso> chainModel(int states, int extraEquations = 0)
{
  std::vector<std::string> names;
  for (int i = 0; i < states; ++i) {
    names.push_back("s" + std::to_string(i));
  }
  // Raises the reported number of equations without touching the states, so that a test can make
  // the equation counts differ while the state counts agree: chainModel(3, 2) reports 3 + 2 = 5
  // equations.
  struct Model : NamedEso
  {
    using NamedEso::NamedEso;
    int extra = 0;
    int getNumEquations() const override { return nX + extra; }
  };
  // Parameters are numbered after the states, so p has eso index n: 2 in chainModel(2) and 6 in
  // chainModel(6).
  auto m = std::make_shared<Model>("chain", names, std::vector<std::string>{"p"});
  m->extra = extraEquations;
  return m;
}

// Differential states a, b (equations 0, 1) and an algebraic state z (equation 2), then the
// parameter c: a' = c, b' = a, z = b.
std::shared_ptr<NamedEso> abModel()
{
  // Each triplet is equation, variable, coefficient. Equation 0 holds 1 for a and -1 for c (index
  // 3), equation 1 holds 1 for b and -1 for a, and equation 2 holds 1 for z and -1 for b. The two
  // lists with 2 mark z and its equation as algebraic.
  auto m = std::make_shared<NamedEso>("ab", std::vector<std::string>{"a", "b", "z"}, std::vector<std::string>{"c"},
                                      std::vector<ptest::Triplet>{{0, 0, 1.0}, {0, 3, -1.0}, {1, 1, 1.0}, {1, 0, -1.0},
                                                                  {2, 2, 1.0}, {2, 1, -1.0}},
                                      std::vector<int>{2}, std::vector<int>{2});
  // Values and bounds follow the eso index order a, b, z, c. They differ from variable to
  // variable, so a start value or bound taken from the wrong index shows up in the shooting test.
  m->values = {0.25, -0.5, 0.0, 3.0};
  m->lower = {-1.0, -2.0, -3.0, -4.0};
  m->upper = {1.0, 2.0, 3.0, 4.0};
  return m;
}

InputConverter converter() { return InputConverter(ScriptedCreation().hooks()); }
} // namespace

TEST(MappingConversion, FullStateMappingMapsEveryStateAndEquationToItself)
{
  InputConverter c = converter();
  UserInput::StageMapping full;
  full.fullStateMapping = true;
  // Given beside the full mapping to show which one wins: if the names counted, index 0 would map
  // to 1 instead of to itself.
  full.stateNameMapping = {{"s0", "s1"}};
  const auto m = c.convertMappingInput(UserInput::Input::SINGLE_SHOOTING, full, stageOver(chainModel(3)),
                                       stageOver(chainModel(3)));
  EXPECT_EQ(m.type, FactoryInput::MappingInput::SINGLE_SHOOTING);
  EXPECT_EQ(m.variableIndexMap, (IndexMap{{0, 0}, {1, 1}, {2, 2}})) << "the name map is ignored";
  EXPECT_EQ(m.equationIndexMap, (IndexMap{{0, 0}, {1, 1}, {2, 2}}));

  // The state counts are compared, 3 against 4, and the message gives the earlier stage's number
  // first.
  EXPECT_EQ(messageOf<InputException>([&] {
              c.convertMappingInput(UserInput::Input::SINGLE_SHOOTING, full, stageOver(chainModel(3)),
                                    stageOver(chainModel(4)));
            }),
            "Full state mapping chosen, but ESOs to be mapped are not compatible:Numbers of states do not match "
            "(3 != 4)");
  // Both models have three states here, so only the comparison of equations, 5 against 3, can
  // refuse the pair.
  EXPECT_EQ(messageOf<InputException>([&] {
              c.convertMappingInput(UserInput::Input::SINGLE_SHOOTING, full, stageOver(chainModel(3, 2)),
                                    stageOver(chainModel(3)));
            }),
            "Full state mapping chosen, but ESOs to be mapped are not compatible:Numbers of equations do not match "
            "(5 != 3)");
}

TEST(MappingConversion, NameMappingLinksVariablesAndTheirEquations)
{
  InputConverter c = converter();
  // In the earlier model s5 has eso index 5 and equation 5; in the next one b has index 1, equation 1.
  UserInput::StageMapping byName;
  // The key names a variable of the earlier stage and the value one of the next. s5 -> b becomes 5
  // -> 1, and p -> a becomes 6 -> 0 because p follows the six states.
  byName.stateNameMapping = {{"s5", "b"}, {"p", "a"}};
  const auto m = c.convertMappingInput(UserInput::Input::MULTIPLE_SHOOTING, byName, stageOver(chainModel(6)),
                                       stageOver(abModel()));
  EXPECT_EQ(m.type, FactoryInput::MappingInput::MULTIPLE_SHOOTING);
  EXPECT_EQ(m.variableIndexMap, (IndexMap{{5, 1}, {6, 0}}));
  EXPECT_EQ(m.equationIndexMap, (IndexMap{{5, 1}})) << "a parameter has no equation to link";

  UserInput::StageMapping algebraic;
  algebraic.stateNameMapping = {{"s0", "z"}};
  // An algebraic target does have an equation to link: s0 owns equation 0 and z owns equation 2,
  // which gives 0 -> 2.
  EXPECT_EQ(c.convertMappingInput(UserInput::Input::SIMULATION, algebraic, stageOver(chainModel(1)),
                                  stageOver(abModel()))
                .equationIndexMap,
            (IndexMap{{0, 2}}));

  UserInput::StageMapping unknown;
  unknown.stateNameMapping = {{"s0", "q"}};
  // The entry's source s0 exists, so the failure comes from the lookup in the next model. The
  // message must name the entry and list what that model offers, states and parameters alike; here
  // the names appear in index order.
  EXPECT_EQ(messageOf<InputException>([&] {
              c.convertMappingInput(UserInput::Input::SIMULATION, unknown, stageOver(chainModel(1)),
                                    stageOver(abModel()));
            }),
            "The variable name 'q' could not be found in the ESO. It is named by mapping.stateNameMapping 's0' -> 'q' "
            "(a name of the next stage's model). The model's states and parameters, closest first: 'a', 'b', 'z', "
            "'c'.");

  // An empty mapping is legal and links nothing; it is neither an error nor a full mapping.
  const auto none = c.convertMappingInput(UserInput::Input::SIMULATION, UserInput::StageMapping(),
                                          stageOver(chainModel(1)), stageOver(abModel()));
  EXPECT_TRUE(none.variableIndexMap.empty());
  EXPECT_TRUE(none.equationIndexMap.empty());
}

TEST(MappingConversion, EntriesThatMapOntoNoStateOrCarryNoSensitivitiesAreRefusedByTheirPath)
{
  // The next stage drives c of the ab model as a control; the earlier chain model's p is a control
  // with sensitivities, or with sensType NO.
  FactoryInput::ParameterInput control;
  // Index 3 is c in the ab model, after the states a, b and z.
  control.esoIndex = 3;
  Stage next = stageOver(abModel());
  next.controls = {control};
  Stage nextWithoutControls = stageOver(abModel());
  FactoryInput::ParameterInput p;
  // Index 2 is p in the two-state chain model, after s0 and s1.
  p.esoIndex = 2;
  Stage earlier = stageOver(chainModel(2));
  // This copy of p is taken before sensType is set to NO below, so the earlier stage keeps the
  // default with sensitivities and earlierFixed gets the variant without. Swapping the steps would
  // make both stages equal.
  earlier.controls = {p};
  p.sensType = FactoryInput::ParameterInput::NO;
  Stage earlierFixed = stageOver(chainModel(2));
  earlierFixed.controls = {p};
  const std::string ab = "'ab'; a stage mapping maps onto a state.";
  const std::string sensitivities = "' is a parameter of this stage with sensitivities, and a stage mapping carries "
                                    "the value of a parameter but not its sensitivities; map a state, or give the "
                                    "parameter sensType NO.";
  const struct
  {
    const char* from;
    const char* to;
    const Stage* earlier;
    const Stage* next;
    // An empty text marks an entry that must be accepted; otherwise it is the complete message
    // expected.
    std::string refusal;
  } cases[] = {
      {"s1", "c", &earlierFixed, &next,
       "stages[0].mapping.stateNameMapping 's1' -> 'c': 'c' is a control of the next stage, not a state of its "
       "model " + ab},
      {"s0", "c", &earlierFixed, &nextWithoutControls,
       "stages[0].mapping.stateNameMapping 's0' -> 'c': 'c' is an input or a parameter of the next stage's model " +
           ab},
      {"p", "a", &earlier, &next, "stages[0].mapping.stateNameMapping 'p' -> 'a': 'p" + sensitivities},
      // Without sensitivities the mapping carries its value, whose derivatives are 0.
      {"p", "a", &earlierFixed, &next, ""},
      {"s1", "b", &earlier, &next, ""},
  };
  for (const auto& k : cases) {
    UserInput::StageMapping entry;
    // One entry per case, so a refusal can come from that entry alone.
    entry.stateNameMapping = {{k.from, k.to}};
    std::vector<UserInput::StageInput> stages = {stage("chain", {}), stage("ab", {})};
    stages[0].mapping = entry;
    for (auto mode : {UserInput::Input::SIMULATION, UserInput::Input::SINGLE_SHOOTING,
                      UserInput::Input::SENSITIVITY_INTEGRATION}) {
      InputConverter c = converter();
      // The stage records are copied into the argument on each call, so one mode cannot leave
      // changes behind for the next.
      const auto convert = [&] { c.createMappingInputVector(mode, {*k.earlier, *k.next}, stages); };
      if (k.refusal.empty()) {
        EXPECT_NO_THROW(convert()) << k.from << " -> " << k.to;
      } else {
        // The same text is expected in all three modes: the refusal depends on the entry and the
        // models, not on how the stages are solved.
        EXPECT_EQ(messageOf<InputException>(convert), k.refusal) << mode;
      }
    }
  }
}

TEST(MappingConversion, AnAlgebraicTargetIsAStartGuessWithAWarningNamingTheEntry)
{
  std::vector<UserInput::StageInput> stages = {stage("chain", {}), stage("ab", {})};
  // One algebraic and one differential target side by side: z has index 2 and b has index 1. Both
  // must be mapped, but z alone deserves the warning.
  stages[0].mapping.stateNameMapping = {{"s0", "z"}, {"s1", "b"}};
  const std::string warning = "Warning: stages[0].mapping.stateNameMapping 's0' -> 'z': 'z' is an algebraic state "
                              "of the next stage's model 'ab': the mapped value is only the start guess of its "
                              "consistent initialization, which its equation decides.\n";
  for (auto mode : {UserInput::Input::SIMULATION, UserInput::Input::SINGLE_SHOOTING}) {
    InputConverter c = converter();
    RecordingLogger log;
    c.setLogger(log.logger);
    const auto mappings = c.createMappingInputVector(mode, {stageOver(chainModel(2)), stageOver(abModel())}, stages);
    ASSERT_EQ(mappings.size(), 1u);
    // The warning does not drop the entry: s0 -> z stays in the map as 0 -> 2, because the value
    // still serves as a start guess.
    EXPECT_EQ(mappings[0].variableIndexMap, (IndexMap{{0, 2}, {1, 1}}));
    EXPECT_EQ(log.general->count(warning, OutputChannel::WARNING), 1) << mode;
    ASSERT_EQ(log.general->messages.size(), 1u) << "the differential target b is no start guess";
  }
}

TEST(MappingConversion, OneMappingPerPairOfStagesFromTheEarlierStagesMapping)
{
  InputConverter c = converter();
  std::vector<UserInput::StageInput> stages = {stage("chain", {}), stage("chain", {}), stage("chain", {})};
  // Mapping k leads from stage k to stage k + 1 and is read from stage k. The third stage has no
  // successor, so three stages yield two mappings.
  stages[0].mapping.stateNameMapping = {{"s0", "s1"}};
  stages[1].mapping.fullStateMapping = true;
  const std::vector<Stage> records = {stageOver(chainModel(2)), stageOver(chainModel(2)), stageOver(chainModel(2))};
  const auto mappings = c.createMappingInputVector(UserInput::Input::SINGLE_SHOOTING, records, stages);
  ASSERT_EQ(mappings.size(), 2u);
  EXPECT_EQ(mappings[0].variableIndexMap, (IndexMap{{0, 1}}));
  EXPECT_EQ(mappings[1].variableIndexMap, (IndexMap{{0, 0}, {1, 1}}));
  // A single stage forms no pair, so the result is empty rather than an error.
  EXPECT_TRUE(c.createMappingInputVector(UserInput::Input::SINGLE_SHOOTING, {records[0]}, {stages[0]}).empty());
}

TEST(MappingConversion, TwoVariablesMappedOntoOneAreRefusedNamingBoth)
{
  InputConverter c = converter();
  std::vector<UserInput::StageInput> stages = {stage("chain", {}), stage("chain", {}), stage("chain", {})};
  const std::vector<Stage> records = {stageOver(chainModel(3)), stageOver(chainModel(3)), stageOver(chainModel(3))};
  // A permutation maps each target once.
  stages[1].mapping.stateNameMapping = {{"s0", "s1"}, {"s1", "s0"}, {"s2", "s2"}};
  // Element 1 belongs to stages[1]; stages[0] has an empty mapping, which still takes its place in
  // the vector. Targets 1, 0 and 2 are all different, so exchanging two states is allowed.
  EXPECT_EQ(c.createMappingInputVector(UserInput::Input::SINGLE_SHOOTING, records, stages)[1].variableIndexMap,
            (IndexMap{{0, 1}, {1, 0}, {2, 2}}));
  // s1 and s2 now both lead to s0, while s0 -> s2 remains valid. Accepting this would leave the
  // start value of s0 to whichever entry was applied last.
  stages[1].mapping.stateNameMapping = {{"s0", "s2"}, {"s1", "s0"}, {"s2", "s0"}};
  for (auto mode : {UserInput::Input::SINGLE_SHOOTING, UserInput::Input::MULTIPLE_SHOOTING}) {
    EXPECT_EQ(messageOf<InputException>([&] { c.createMappingInputVector(mode, records, stages); }),
              "stages[1].mapping.stateNameMapping maps both 's1' and 's2' onto 's0' of the next stage: a variable "
              "takes its start value from one variable only.")
        << mode;
  }
}

TEST(MappingConversion, MultipleShootingAddsStartValuesAndContinuityConstraints)
{
  InputConverter c = converter();
  Stage top;
  for (int s = 0; s < 3; ++s) {
    // Three stages cover the three situations: the first has no predecessor, the second gets start
    // values for both states, and the third already holds one from the user.
    top.stages.push_back(stageOver(abModel()));
  }
  FactoryInput::ParameterInput userA;
  userA.type = FactoryInput::ParameterInput::INITIAL;
  userA.esoIndex = 0;
  // Differs from the model's own 0.25 for a, so the check below can tell whether the user's value
  // was kept or replaced.
  userA.value = 0.75;
  top.stages[2].initials = {userA};

  // z is algebraic and c is a parameter, so neither is listed: only differential states carry a
  // value of their own from one stage to the next.
  InputConverter::Names names = c.getDifferentialVariableNames(top);
  EXPECT_EQ(names, (InputConverter::Names{"a", "b"}));

  UserInput::Input input = plantInput(UserInput::Input::MULTIPLE_SHOOTING);
  // Appends one global constraint per name, in the order of the names. The bounds are so wide that
  // they do not restrict the state; the type is what marks the entry as a continuity condition.
  c.addShootingConstraints(input, names);
  const auto& shooting = input.optimizerInput.globalConstraints;
  ASSERT_EQ(shooting.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(shooting[k].name, names[k]);
    EXPECT_EQ(shooting[k].type, ConstraintInput::MULTIPLE_SHOOTING);
    EXPECT_EQ(shooting[k].lowerBound, -1e300);
    EXPECT_EQ(shooting[k].upperBound, 1e300);
    EXPECT_EQ(shooting[k].timePoint, 0.0);
  }

  // Passes over the first stage, whose start is not tied to an earlier stage, and adds for every
  // later one a free start value for each name that the stage does not already have in its
  // initials.
  c.addInitialValueParameters(top, names);
  EXPECT_TRUE(top.stages[0].initials.empty());
  ASSERT_EQ(top.stages[1].initials.size(), 2u);
  const struct
  {
    unsigned index;
    // Traced from abModel: a at index 0 has value 0.25 and bounds -1 to 1, b at index 1 has -0.5
    // and -2 to 2. The optimizer thus starts from the model's values and stays within the model's
    // limits.
    double value, lower, upper;
  } expected[] = {{0, 0.25, -1.0, 1.0}, {1, -0.5, -2.0, 2.0}};
  for (std::size_t k = 0; k < 2; ++k) {
    const auto& p = top.stages[1].initials[k];
    EXPECT_EQ(p.type, FactoryInput::ParameterInput::INITIAL);
    EXPECT_EQ(p.sensType, FactoryInput::ParameterInput::FULL);
    EXPECT_EQ(p.esoIndex, expected[k].index);
    EXPECT_EQ(p.value, expected[k].value);
    EXPECT_EQ(p.lowerBound, expected[k].lower);
    EXPECT_EQ(p.upperBound, expected[k].upper);
    EXPECT_TRUE(p.grids.empty());
  }
  // Two entries, not three: the user's a stays in front and only b, index 1, is added. A second
  // entry for a would give one state two start values.
  ASSERT_EQ(top.stages[2].initials.size(), 2u) << "the user's start value of a takes precedence";
  EXPECT_EQ(top.stages[2].initials[0].value, 0.75);
  EXPECT_EQ(top.stages[2].initials[1].esoIndex, 1u);

  // A name list holding an empty string is refused when the constraint is built, so no nameless
  // constraint gets into the input.
  InputConverter::Names empty = {""};
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.addShootingConstraints(input, empty); }),
            "ConstraintInput requires a variable name");
}

TEST(MappingConversion, MultipleShootingOverOneStageAddsConstraintsOnly)
{
  InputConverter c = converter();
  Stage top;
  // With one stage there is no later one to receive start values, so its initials stay empty. The
  // two constraints are added all the same, because addShootingConstraints sees only the input and
  // the names, not the number of stages.
  top.stages = {stageOver(abModel())};
  InputConverter::Names names = c.getDifferentialVariableNames(top);
  UserInput::Input input = plantInput(UserInput::Input::MULTIPLE_SHOOTING);
  c.addShootingConstraints(input, names);
  c.addInitialValueParameters(top, names);
  EXPECT_EQ(input.optimizerInput.globalConstraints.size(), 2u);
  EXPECT_TRUE(top.stages[0].initials.empty());
  EXPECT_TRUE(top.mappings.empty());
}
