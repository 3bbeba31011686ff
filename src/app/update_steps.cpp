/*
 * Adapts the launcher's updater to the interface that the update flow drives. stepsOf wraps a
 * shared updater and a pace in one const object, and each step forwards its call to that updater.
 * The adapter keeps no results between steps: the release and the change set that one step yields
 * come back in as arguments of a later one.
 */
#include "app/update_steps.hpp"

#include "updater/updater.hpp"

namespace vantorix::app {
namespace {

class UpdaterSteps final : public UpdateSteps {
  public:
    UpdaterSteps(std::shared_ptr<const updater::Updater> updater,
                 updater::Updater::BackgroundPace pace)
        : updater_(std::move(updater)), pace_(pace) {}

    const std::string& source() const override { return updater_->source(); }
    updater::SettleReport settle(const updater::RepairHooks& hooks,
                                 std::stop_token stop) const override {
        // The qualifier is needed: a bare settle would find this member function, not the free
        // function that takes the updater.
        return updater::settle(*updater_, hooks, std::move(stop));
    }
    CheckOutcome check(std::stop_token stop) const override {
        return updater_->check(std::move(stop));
    }
    std::optional<updater::ChangeSet> changed(const release::Manifest& manifest,
                                              std::stop_token stop) const override {
        return updater_->changed(manifest, std::move(stop));
    }
    std::expected<void, updater::Error> apply(const release::Release& release,
                                              const updater::ChangeSet& changed,
                                              std::function<void(std::int64_t)> progress,
                                              std::function<void(double)> fraction,
                                              std::stop_token stop) const override {
        // The updater takes the stop token before the fraction callback, the reverse of this
        // interface, so the order changes here.
        return updater_->apply(release, changed, std::move(progress), std::move(stop),
                               std::move(fraction));
    }
    std::size_t downloaded(const release::Manifest& manifest,
                           const updater::ChangeSet& changed) const override {
        return updater_->downloaded(manifest, changed);
    }
    std::expected<void, updater::Error> fetchAhead(const release::Release& release,
                                                   const updater::ChangeSet& changed,
                                                   std::function<void(std::int64_t)> progress,
                                                   std::function<void(double)> fraction,
                                                   std::stop_token stop) const override {
        // The pace joins the call here, between the stop token and the fraction callback; callers
        // of the step cannot choose one.
        return updater_->fetchAhead(release, changed, std::move(progress), std::move(stop), pace_,
                                    std::move(fraction));
    }

  private:
    // Shared, so that the updater lives at least as long as these steps, even when a thread still
    // running one holds the last reference to them.
    std::shared_ptr<const updater::Updater> updater_;
    updater::Updater::BackgroundPace pace_;
};

} // namespace

std::shared_ptr<const UpdateSteps> stepsOf(std::shared_ptr<const updater::Updater> updater,
                                           updater::Updater::BackgroundPace pace) {
    return std::make_shared<const UpdaterSteps>(std::move(updater), pace);
}

} // namespace vantorix::app
